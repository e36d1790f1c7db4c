// The store's machinery: the database URL, the connection per thread, statements with their reconnect-and-retry,
// the schema's migrations, and the copy from one store to another.

#include "StoreStatement.h"

#include <QDateTime>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUrlQuery>
#include <QVariant>

#include <atomic>
#include <mutex>
#include <vector>

namespace gateway {

namespace {

// Each migration takes the store from the version before it to its own; both engines get the same tables, in each
// one's own types (PostgreSQL's INTEGER is 32 bits, so times are BIGINT there; "user" is a reserved word there).
struct Migration {
    std::vector<const char*> sqlite;
    std::vector<const char*> postgres;
};

const Migration Migrations[] = {
    // 1: the tables as the first gateway made them; its SQLite files already have them.
    {{
         "CREATE TABLE IF NOT EXISTS accounts (user TEXT PRIMARY KEY, password_hash TEXT NOT NULL, seller_id TEXT NOT "
         "NULL DEFAULT '', failures INTEGER NOT NULL DEFAULT 0, locked_until INTEGER NOT NULL DEFAULT 0)",
         "CREATE TABLE IF NOT EXISTS sellers (seller_id TEXT PRIMARY KEY, access_sealed TEXT NOT NULL, refresh_sealed "
         "TEXT NOT NULL, expires_at INTEGER NOT NULL, relink INTEGER NOT NULL DEFAULT 0)",
         "CREATE TABLE IF NOT EXISTS refresh_locks (seller_id TEXT PRIMARY KEY, holder TEXT NOT NULL, until INTEGER "
         "NOT NULL)",
         "CREATE TABLE IF NOT EXISTS sessions (id_hash TEXT PRIMARY KEY, user TEXT NOT NULL, seller_id TEXT NOT NULL, "
         "last_seen INTEGER NOT NULL, has_snapshot INTEGER NOT NULL DEFAULT 0, snapshot TEXT NOT NULL DEFAULT '')",
         "CREATE TABLE IF NOT EXISTS links (link_hash TEXT PRIMARY KEY, user TEXT NOT NULL, expires_at INTEGER NOT "
         "NULL)",
         "CREATE TABLE IF NOT EXISTS oauth_states (state_hash TEXT PRIMARY KEY, user TEXT NOT NULL, link_hash TEXT NOT "
         "NULL, verifier_sealed TEXT NOT NULL, expires_at INTEGER NOT NULL)",
         "CREATE TABLE IF NOT EXISTS audit (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, user TEXT NOT "
         "NULL, seller_id TEXT NOT NULL, item TEXT NOT NULL, price_asked TEXT NOT NULL, price_set TEXT NOT NULL, "
         "outcome TEXT NOT NULL, market_status INTEGER NOT NULL)",
     },
     {
         "CREATE TABLE IF NOT EXISTS accounts (\"user\" TEXT PRIMARY KEY, password_hash TEXT NOT NULL, seller_id TEXT "
         "NOT NULL DEFAULT '', failures INTEGER NOT NULL DEFAULT 0, locked_until BIGINT NOT NULL DEFAULT 0)",
         "CREATE TABLE IF NOT EXISTS sellers (seller_id TEXT PRIMARY KEY, access_sealed TEXT NOT NULL, refresh_sealed "
         "TEXT NOT NULL, expires_at BIGINT NOT NULL, relink INTEGER NOT NULL DEFAULT 0)",
         "CREATE TABLE IF NOT EXISTS refresh_locks (seller_id TEXT PRIMARY KEY, holder TEXT NOT NULL, until BIGINT "
         "NOT NULL)",
         "CREATE TABLE IF NOT EXISTS sessions (id_hash TEXT PRIMARY KEY, \"user\" TEXT NOT NULL, seller_id TEXT NOT "
         "NULL, last_seen BIGINT NOT NULL, has_snapshot INTEGER NOT NULL DEFAULT 0, snapshot TEXT NOT NULL DEFAULT '')",
         "CREATE TABLE IF NOT EXISTS links (link_hash TEXT PRIMARY KEY, \"user\" TEXT NOT NULL, expires_at BIGINT NOT "
         "NULL)",
         "CREATE TABLE IF NOT EXISTS oauth_states (state_hash TEXT PRIMARY KEY, \"user\" TEXT NOT NULL, link_hash TEXT "
         "NOT NULL, verifier_sealed TEXT NOT NULL, expires_at BIGINT NOT NULL)",
         "CREATE TABLE IF NOT EXISTS audit (id BIGSERIAL PRIMARY KEY, at TEXT NOT NULL, \"user\" TEXT NOT NULL, "
         "seller_id TEXT NOT NULL, item TEXT NOT NULL, price_asked TEXT NOT NULL, price_set TEXT NOT NULL, outcome "
         "TEXT NOT NULL, market_status INTEGER NOT NULL)",
     }},
};
static_assert(std::size(Migrations) == Store::SchemaVersion);

// Every table with its columns, in the order a copy reads and writes them.
struct Table {
    const char* name;
    const char* columns;
};
const Table Tables[] = {
    {"accounts", "\"user\", password_hash, seller_id, failures, locked_until"},
    {"sellers", "seller_id, access_sealed, refresh_sealed, expires_at, relink"},
    {"refresh_locks", "seller_id, holder, until"},
    {"sessions", "id_hash, \"user\", seller_id, last_seen, has_snapshot, snapshot"},
    {"links", "link_hash, \"user\", expires_at"},
    {"oauth_states", "state_hash, \"user\", link_hash, verifier_sealed, expires_at"},
    {"audit", "id, at, \"user\", seller_id, item, price_asked, price_set, outcome, market_status"},
};

// Keys of libpq that may follow the URL's "?"; anything else is refused rather than silently ignored.
const char* const PostgresOptions[] = {"sslmode",         "sslrootcert",     "sslcert",          "sslkey",
                                       "sslcrl",          "connect_timeout", "application_name", "target_session_attrs",
                                       "tcp_user_timeout"};

}  // namespace

bool isPostgresUrl(const QString& database) {
    return database.startsWith(u"postgresql://") || database.startsWith(u"postgres://");
}

std::optional<PostgresLocation> parsePostgresUrl(const QString& text, QString* error) {
    const QUrl url(text, QUrl::StrictMode);
    const QString name = url.path().mid(1);
    if (!url.isValid() || url.host().isEmpty() || name.isEmpty() || name.contains(u'/') || url.userName().isEmpty()) {
        *error = QStringLiteral("se esperaba postgresql://USUARIO:CLAVE@SERVIDOR:PUERTO/BASE");
        return std::nullopt;
    }
    PostgresLocation l;
    l.host = url.host();
    l.port = url.port(5432);
    l.user = url.userName(QUrl::FullyDecoded);
    l.password = url.password(QUrl::FullyDecoded);
    l.database = QUrl::fromPercentEncoding(name.toUtf8());
    QStringList options;
    bool timeout = false;
    bool userTimeout = false;
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) {
        if (std::find(std::begin(PostgresOptions), std::end(PostgresOptions), key) == std::end(PostgresOptions) ||
            value.isEmpty() || value.contains(u' ') || value.contains(u';')) {
            *error = QStringLiteral("opción desconocida o vacía en la dirección: %1").arg(key);
            return std::nullopt;
        }
        timeout = timeout || key == u"connect_timeout";
        userTimeout = userTimeout || key == u"tcp_user_timeout";
        options.append(key + u'=' + value);
    }
    // A server that does not answer must not hold a request longer than the window waits: neither while connecting
    // nor, on a network that stopped carrying packets, while a statement's bytes go unacknowledged.
    if (!timeout) {
        options.append(QStringLiteral("connect_timeout=5"));
    }
    if (!userTimeout) {
        options.append(QStringLiteral("tcp_user_timeout=10000"));
    }
    l.options = options.join(u';');
    return l;
}

Store::Store(QString database) : path_(std::move(database)) {
    if (isPostgresUrl(path_)) {
        QString ignored;
        // An unusable URL still makes a PostgreSQL store, one that fails to open and says why.
        postgres_ = parsePostgresUrl(path_, &ignored).value_or(PostgresLocation{});
    }
}

Store::~Store() {
    QStringList names;
    {
        QMutexLocker lock(&mutex_);
        names.swap(connectionNames_);
    }
    for (const QString& name : names) {
        QSqlDatabase::removeDatabase(name);
    }
}

QString Store::lastError() const {
    QMutexLocker lock(&mutex_);
    return lastError_;
}

void Store::setError(const QString& error) {
    QMutexLocker lock(&mutex_);
    // libpq's messages span lines; the program reports a store it cannot open in one.
    lastError_ = error.simplified();
}

QString Store::displayName() const {
    if (!postgres_) {
        return path_;
    }
    QUrl url(path_);
    url.setPassword({});
    return url.toString();
}

QSqlDatabase Store::connection() {
    // A number of each thread's own rather than its system id, which a later thread may be given again: Qt refuses a
    // connection to any thread but the one that made it.
    static std::atomic<quint64> threads{0};
    thread_local const quint64 thread = ++threads;
    const QString name = QStringLiteral("gateway-%1-%2").arg(reinterpret_cast<quintptr>(this)).arg(thread);
    if (QSqlDatabase::contains(name)) {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        // A connection that could not be opened (the server was down) is tried again by each later request.
        if (!db.isOpen() && postgres_ && db.open()) {
            QSqlQuery(db).exec(QStringLiteral("SET client_min_messages TO warning"));
        }
        return db;
    }
    QSqlDatabase db;
    if (postgres_) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(postgres_->host);
        db.setPort(postgres_->port);
        db.setUserName(postgres_->user);
        db.setPassword(postgres_->password);
        db.setDatabaseName(postgres_->database);
        db.setConnectOptions(postgres_->options);
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path_);
        // Several threads and processes write the same file; a writer waits for another instead of failing.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
    }
    {
        QMutexLocker lock(&mutex_);
        connectionNames_.append(name);
    }
    if (db.open()) {
        if (postgres_) {
            // PostgreSQL's notices ("relation already exists, skipping") would go to the gateway's log as warnings.
            QSqlQuery(db).exec(QStringLiteral("SET client_min_messages TO warning"));
        } else {
            QSqlQuery(db).exec(QStringLiteral("PRAGMA journal_mode=WAL"));
            // A commit is not flushed to the disk on its own: sessions and the audit are written on every request,
            // and two flushes per price request made the requests of hundreds of shops queue on the disk. The file
            // stays whole after any crash; a power cut may lose the last commits, so a new token pair is flushed.
            QSqlQuery(db).exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
        }
    }
    return db;
}

Store::Statement Store::exec(QSqlDatabase& db, const QString& sql, const QVariantList& values) {
    QSqlQuery query(db);
    if (!db.isOpen()) {
        setError(db.lastError().text());
        return {std::move(query), false, true};
    }
    // PostgreSQL prepares only queries and changes of rows, not BEGIN or CREATE: a statement without values is run
    // as it is.
    if (values.isEmpty()) {
        const bool ok = query.exec(sql);
        if (!ok) {
            setError(query.lastError().text());
        }
        return {std::move(query), ok, !ok};
    }
    if (!query.prepare(sql)) {
        setError(query.lastError().text());
        return {std::move(query), false, true};
    }
    for (const QVariant& value : values) {
        // A null text would bind as SQL NULL; the columns hold empty texts instead.
        const bool nullText = value.typeId() == QMetaType::QString && value.toString().isNull();
        query.addBindValue(nullText ? QVariant(QStringLiteral("")) : value);
    }
    const bool ok = query.exec();
    if (!ok) {
        setError(query.lastError().text());
    }
    return {std::move(query), ok, false};
}

// A PostgreSQL connection whose server went away keeps looking open; only a statement finds out. After a failure,
// a trivial query tells a dead connection from a refused statement, and a dead one is opened again. The statement
// is tried again only when nothing of it ran (its prepare failed; or it has no values, which here are reads and
// deletes that may safely run twice), so a retry never applies a change twice.
Store::Statement Store::run(const char* sql, const QVariantList& values) {
    QSqlDatabase db = connection();
    const QString text = QString::fromUtf8(sql);
    std::unique_lock<QMutex> turn(writes_, std::defer_lock);
    if (!postgres_ && !text.startsWith(u"SELECT")) {
        turn.lock();
    }
    Statement s = exec(db, text, values);
    if (turn.owns_lock()) {
        turn.unlock();
    }
    if (!s.ok && postgres_ && !(db.isOpen() && QSqlQuery(db).exec(QStringLiteral("SELECT 1")))) {
        db.close();
        if (db.open() && QSqlQuery(db).exec(QStringLiteral("SET client_min_messages TO warning")) && s.retryable) {
            s = exec(db, text, values);
        }
    }
    return s;
}

bool Store::begin(QSqlDatabase& db) {
    // SQLite's plain BEGIN takes the write lock only at the first write, and two such transactions can then deadlock;
    // IMMEDIATE takes it at once.
    const Statement s = exec(db, postgres_ ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"), {});
    return s.ok;
}

bool Store::rollBack(QSqlDatabase& db, const QString& error) {
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
    if (!error.isEmpty()) {
        setError(error);
    }
    return false;
}

bool Store::migrate(QSqlDatabase& db) {
    if (!begin(db)) {
        return false;
    }
    const auto fail = [&](const QString& error) { return rollBack(db, error); };
    // Gateways starting together on one PostgreSQL database take turns; SQLite's IMMEDIATE already did that.
    if (postgres_ && !exec(db, QStringLiteral("SELECT pg_advisory_xact_lock(7302654)"), {}).ok) {
        return fail({});
    }
    if (!exec(db,
              QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY, applied_at "
                             "BIGINT NOT NULL)"),
              {})
             .ok) {
        return fail({});
    }
    Statement current = exec(db, QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_version"), {});
    if (!current.ok || !current.query.next()) {
        return fail({});
    }
    const int version = current.query.value(0).toInt();
    current.query.finish();
    if (version > SchemaVersion) {
        return fail(QStringLiteral("la base tiene el esquema %1 y esta pasarela conoce hasta el %2: actualice la "
                                   "pasarela")
                        .arg(version)
                        .arg(SchemaVersion));
    }
    for (int next = version + 1; next <= SchemaVersion; ++next) {
        const Migration& m = Migrations[next - 1];
        for (const char* sql : postgres_ ? m.postgres : m.sqlite) {
            if (!exec(db, QString::fromUtf8(sql), {}).ok) {
                return fail({});
            }
        }
        if (!exec(db, QStringLiteral("INSERT INTO schema_version (version, applied_at) VALUES (?, ?)"),
                  {next, QDateTime::currentSecsSinceEpoch()})
                 .ok) {
            return fail({});
        }
    }
    return exec(db, QStringLiteral("COMMIT"), {}).ok || fail({});
}

int Store::schemaVersion() {
    Statement s = run("SELECT COALESCE(MAX(version), 0) FROM schema_version");
    return s.ok && s.query.next() ? s.query.value(0).toInt() : -1;
}

bool Store::open() {
    if (postgres_ && postgres_->database.isEmpty()) {
        QString error;
        parsePostgresUrl(path_, &error);
        setError(error);
        return false;
    }
    QSqlDatabase db = connection();
    if (!db.isOpen()) {
        setError(db.lastError().text());
        return false;
    }
    return migrate(db);
}

bool Store::copyFrom(Store& source, QStringList* copied) {
    QSqlDatabase db = connection();
    if (!begin(db)) {
        return false;
    }
    const auto fail = [&](const QString& error) { return rollBack(db, error); };
    // Into an empty store only: rows merged into a live one could give two accounts one seller's tokens twice over.
    for (const Table& t : Tables) {
        Statement count = exec(db, QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(t.name)), {});
        if (!count.ok || !count.query.next()) {
            return fail({});
        }
        if (count.query.value(0).toLongLong() != 0) {
            return fail(QStringLiteral("la base de destino ya tiene datos (tabla %1): copie a una base vacía")
                            .arg(QLatin1String(t.name)));
        }
    }
    QSqlDatabase from = source.connection();
    for (const Table& t : Tables) {
        const QString columns = QLatin1String(t.columns);
        const qsizetype width = columns.count(u',') + 1;
        Statement rows = source.exec(from, QStringLiteral("SELECT %1 FROM %2").arg(columns, QLatin1String(t.name)), {});
        if (!rows.ok) {
            return fail(source.lastError());
        }
        QStringList marks;
        for (qsizetype i = 0; i < width; ++i) {
            marks.append(QStringLiteral("?"));
        }
        QSqlQuery insert(db);
        if (!insert.prepare(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                .arg(QLatin1String(t.name), columns, marks.join(u',')))) {
            return fail(insert.lastError().text());
        }
        qint64 n = 0;
        while (rows.query.next()) {
            for (qsizetype i = 0; i < width; ++i) {
                insert.bindValue(int(i), rows.query.value(int(i)));
            }
            if (!insert.exec()) {
                return fail(insert.lastError().text());
            }
            ++n;
        }
        copied->append(QStringLiteral("%1: %2").arg(QLatin1String(t.name)).arg(n));
    }
    // The audit keeps its numbers; PostgreSQL's counter must go on after the last one copied.
    if (postgres_ &&
        !exec(db,
              QStringLiteral("SELECT setval(pg_get_serial_sequence('audit', 'id'), (SELECT COALESCE(MAX(id), "
                             "0) + 1 FROM audit), false)"),
              {})
             .ok) {
        return fail({});
    }
    return exec(db, QStringLiteral("COMMIT"), {}).ok || fail({});
}

}  // namespace gateway
