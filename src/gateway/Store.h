#pragma once

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <optional>

namespace gateway {

struct Account {
    QString user;
    QByteArray passwordHash;
    QString sellerId;  // empty until the account is linked
    int failures = 0;
    qint64 lockedUntil = 0;  // seconds since the epoch; 0 when not locked
};

// A seller's token pair, both sealed; the store never sees them in the clear.
struct SellerTokens {
    QByteArray accessSealed;
    QByteArray refreshSealed;
    qint64 expiresAt = 0;
    bool relink = false;  // the marketplace refused the refresh token: only a new link helps
};

struct Session {
    QString user;
    QString sellerId;
    qint64 lastSeen = 0;
    bool hasSnapshot = false;
    QStringList snapshot;
};

struct OAuthState {
    QString user;
    QByteArray linkHash;
    QByteArray verifierSealed;
};

struct AuditRow {
    QString at;  // ISO 8601, UTC
    QString user;
    QString sellerId;
    QString item;
    QString priceAsked;
    QString priceSet;
    QString outcome;
    int marketStatus = 0;
};

// Where a PostgreSQL store is: `postgresql://USER:PASSWORD@HOST:PORT/DBNAME?sslmode=...`.
struct PostgresLocation {
    QString host;
    int port = 5432;
    QString user;
    QString password;  // empty: libpq looks in ~/.pgpass or PGPASSWORD
    QString database;
    QString options;  // libpq keywords from the query, "key=value;key=value" as QPSQL takes them
};

bool isPostgresUrl(const QString& database);
// Nothing, and `error` set to a Spanish sentence, when the URL is not one this store can use.
std::optional<PostgresLocation> parsePostgresUrl(const QString& url, QString* error);

// The gateway's store: an SQLite file (one machine) or a PostgreSQL database (`postgresql://...`, several gateway
// processes or machines on one database). Every thread gets its own connection, so one Store serves the server's
// worker threads; the engine's own locking keeps several processes consistent. A PostgreSQL connection that broke
// (the server restarted) is opened again by the next statement.
class Store {
  public:
    // The current schema; `open` brings an older store up to it.
    static constexpr int SchemaVersion = 1;

    // An SQLite file path, or a postgresql:// URL.
    explicit Store(QString database);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Connects and applies the migrations the store has not had yet.
    bool open();
    QString lastError() const;
    QString path() const { return path_; }
    bool isPostgres() const { return postgres_.has_value(); }
    // The database as it may be shown: a URL without its password.
    QString displayName() const;
    // The schema version the store holds (0: none yet, -1: unreadable).
    int schemaVersion();

    // Copies every row of every table of `source` into this store, which must be empty, in one transaction.
    // `copied` gets "table: rows" for each table.
    bool copyFrom(Store& source, QStringList* copied);

    // Nothing for an unknown user; `failed` tells a failing store apart from that.
    std::optional<Account> account(const QString& user, bool* failed = nullptr);
    QList<Account> accounts();
    bool addAccount(const QString& user, const QByteArray& passwordHash);
    bool setPassword(const QString& user, const QByteArray& passwordHash);
    bool removeAccount(const QString& user);
    bool setFailures(const QString& user, int failures, qint64 lockedUntil);
    // Counts one failed sign-in in one statement, so concurrent attempts all count; the `limit`th locks the account
    // until `lockUntil` and starts the count again. Returns the account's lock time afterwards (0: not locked).
    std::optional<qint64> addFailure(const QString& user, int limit, qint64 lockUntil);
    bool setSeller(const QString& user, const QString& sellerId);

    // Nothing for a seller without tokens; `failed` tells a failing store apart from that.
    std::optional<SellerTokens> tokens(const QString& sellerId, bool* failed = nullptr);
    bool saveTokens(const QString& sellerId, const QByteArray& accessSealed, const QByteArray& refreshSealed,
                    qint64 expiresAt);
    bool markRelink(const QString& sellerId);

    // The refresh lock of a seller: taken by one holder at a time until `until` (a crashed holder's lock lapses).
    // It is a committed row on both engines, so it outlives the holder's connection: a database restart in the middle
    // of a refresh does not free it for a second process to spend the same refresh token.
    bool tryLock(const QString& sellerId, const QByteArray& holder, qint64 now, qint64 until);
    void unlock(const QString& sellerId, const QByteArray& holder);
    // Who holds the refresh lock of a seller, if anyone.
    std::optional<QByteArray> lockHolder(const QString& sellerId);

    bool createSession(const QByteArray& idHash, const QString& user, const QString& sellerId, qint64 now);
    std::optional<Session> session(const QByteArray& idHash, bool* failed = nullptr);
    bool touchSession(const QByteArray& idHash, qint64 now);
    bool removeSession(const QByteArray& idHash);
    bool setSnapshot(const QByteArray& idHash, const QStringList& ids);

    bool addLink(const QByteArray& linkHash, const QString& user, qint64 expiresAt);
    // The user of a link still valid at `now`.
    std::optional<QString> linkUser(const QByteArray& linkHash, qint64 now);
    bool removeLink(const QByteArray& linkHash);
    bool addState(const QByteArray& stateHash, const OAuthState& state, qint64 expiresAt);
    // The state once: it is deleted as it is read.
    std::optional<OAuthState> takeState(const QByteArray& stateHash, qint64 now);

    // Forgets sessions idle since before `idleBefore`, and links and states that have lapsed.
    void purge(qint64 now, qint64 idleBefore);

    bool addAudit(const AuditRow& row);
    // A row written before the marketplace is called, and its outcome once known.
    std::optional<qint64> beginAudit(const AuditRow& row);
    bool finishAudit(qint64 id, const AuditRow& row);
    QList<AuditRow> audit(const QString& sellerId = {});

    struct Statement;

  private:
    QSqlDatabase connection();
    Statement exec(QSqlDatabase& db, const QString& sql, const QVariantList& values);
    Statement run(const char* sql, const QVariantList& values = {});
    bool begin(QSqlDatabase& db);
    // Rolls back the transaction begun with `begin`, keeps `error` as the store's error when there is one; false.
    bool rollBack(QSqlDatabase& db, const QString& error);
    bool migrate(QSqlDatabase& db);

    QString path_;
    std::optional<PostgresLocation> postgres_;
    mutable QMutex mutex_;
    // The process's writers to an SQLite file take turns here: waiting in SQLite's own busy handler, which sleeps in
    // steps of up to 100 ms, gave hundreds of shops' price requests a tail of several hundred milliseconds.
    QMutex writes_;
    QStringList connectionNames_;
    QString lastError_;
    void setError(const QString& error);
};

}  // namespace gateway
