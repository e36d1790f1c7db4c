#include "FakeMarketplace.h"
#include "Gateway.h"
#include "GatewaySettings.h"
#include "JSON.h"
#include "PostgresServer.h"
#include "Store.h"

#include <QDirIterator>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrlQuery>

#include <atomic>
#include <memory>

using namespace gateway;

namespace {

class FakeClock final : public Clock {
  public:
    qint64 steadyMs() override { return now.load(); }
    void sleepMs(qint64 ms) override {
        QMutexLocker lock(&mutex);
        sleeps.append(ms);
        now += ms;
    }
    std::atomic<qint64> now{1000000};
    QMutex mutex;
    QList<qint64> sleeps;
};

// Every test runs on both engines (the global rows); the PostgreSQL server starts with the first test that needs it.
QString engine;
std::unique_ptr<PostgresServer> postgres;

// A new empty store on the engine of the current row.
QString freshStore(const QTemporaryDir& dir) {
    if (engine == u"sqlite") {
        return dir.filePath("gateway.sqlite");
    }
    return postgres->url(postgres->createDatabase());
}

// The files the store's rows end up in: the SQLite file and its log, or the PostgreSQL cluster's write-ahead log.
QStringList storeFiles(const QTemporaryDir& dir) {
    QStringList files;
    QDirIterator it(engine == u"sqlite" ? dir.path() : postgres->data() + "/pg_wal", QDir::Files);
    while (it.hasNext()) {
        files.append(it.next());
    }
    return files;
}

const QDateTime Start = QDateTime(QDate(2026, 3, 20), QTime(10, 0), Qt::UTC);
const QByteArray Password = "clave&=secreta";

// A gateway on a fresh store with one linked account "tienda" (seller 777) whose token has six hours left.
struct Bench {
    explicit Bench(bool linked = true) : store(freshStore(dir)), sealer(QByteArray(32, 'k')) {
        market.advance = [this](qint64 ms) { clock.now += ms; };
        QVERIFY(store.open());
        QVERIFY(store.addAccount("tienda", hashPassword(Password, PasswordCost::minimum())));
        if (linked) {
            QVERIFY(store.setSeller("tienda", "777"));
            setTokens(6 * 3600);
        }
        GatewayConfig config{{"app-1", "secreto", "https://pasarela.example/oauth/callback"},
                             "https://auth.example/authorization",
                             "https://pasarela.example",
                             PasswordCost::minimum(),
                             20000};
        gateway = std::make_unique<Gateway>(store, market, clock, sealer, config);
    }
    void setTokens(qint64 secondsLeft) {
        QVERIFY(store.saveTokens("777", sealer.seal(market.access), sealer.seal(market.refresh),
                                 Start.toSecsSinceEpoch() + secondsLeft));
    }
    Response post(const QByteArray& path, const QByteArray& query, const QByteArray& body = {},
                  const QByteArray& cookie = {}, const QDateTime& at = Start) {
        Request r;
        r.method = "POST";
        r.path = path;
        r.query = splitQuery(query);
        if (!cookie.isEmpty()) {
            r.headers.append({"cookie", cookie});
        }
        r.body = body;
        r.peer = "127.0.0.1";
        r.now = at;
        return gateway->handle(r);
    }
    Response get(const QByteArray& path, const QByteArray& query, const QDateTime& at = Start) {
        Request r;
        r.method = "GET";
        r.path = path;
        r.query = splitQuery(query);
        r.now = at;
        return gateway->handle(r);
    }
    // Signs in and returns the Cookie header the window would send back.
    QByteArray signIn(const QDateTime& at = Start) {
        const Response r = post(SignInPath, {}, "fusuario=tienda&fclave=" + Password, {}, at);
        for (const auto& [name, value] : r.headers) {
            if (name == "Set-Cookie") {
                return value.left(value.indexOf(';'));
            }
        }
        return {};
    }
    Response price(const QByteArray& cookie, const QByteArray& item, const QByteArray& asked,
                   const QByteArray& key = "480613") {
        return post(PricePath, "men=" + key + "&item_id=" + item + "&precio_item=" + asked, {}, cookie);
    }

    QTemporaryDir dir;
    Store store;
    Sealer sealer;
    FakeMarketplace market;
    FakeClock clock;
    std::unique_ptr<Gateway> gateway;
};

using Script = std::deque<FakeMarketplace::Scripted>;

}  // namespace

class tst_Gateway : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase_data();
    void init();
    void cleanupTestCase();
    void signInAnswersWhatTheWindowReads_data();
    void signInAnswersWhatTheWindowReads();
    void fiveFailuresLockTheAccountForFifteenMinutes();
    void failuresFromOneAddressLockThatAddress();
    void requestsNeedTheirOwnLiveSession_data();
    void requestsNeedTheirOwnLiveSession();
    void priceAnswerFollowsTheMarketplace_data();
    void priceAnswerFollowsTheMarketplace();
    void pricesAreRoundedToTheCurrency_data();
    void pricesAreRoundedToTheCurrency();
    void searchPagesCountOnlyListingsTheMarketplaceReturns();
    void searchAnswersTheJsonTheWindowReads();
    void searchScansPastAThousandListings();
    void concurrentRequestsAfterExpirySpendTheRefreshTokenOnce();
    void linkingStoresTheSellerAndSealsItsTokens();
    void settingsNameTheFaultyKey_data();
    void settingsNameTheFaultyKey();
    void storesMigrateAndCopy();
};

void tst_Gateway::initTestCase_data() {
    QTest::addColumn<QString>("engine");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

void tst_Gateway::init() {
    QFETCH_GLOBAL(QString, engine);
    ::engine = engine;
    if (engine != u"postgresql" || postgres) {
        return;
    }
    if (PostgresServer::binaries().isEmpty()) {
        // CI installs it and says so: there a missing server is a failure, not a skip.
        if (qEnvironmentVariableIsSet("VANTORIA_REQUIRE_POSTGRESQL")) {
            QFAIL("PostgreSQL is not installed (/usr/lib/postgresql/*/bin)");
        }
        QSKIP("PostgreSQL is not installed (/usr/lib/postgresql/*/bin)");
    }
    postgres = std::make_unique<PostgresServer>();
    QString error;
    if (!postgres->start(&error)) {
        postgres.reset();
        QFAIL(qPrintable(error));
    }
}

void tst_Gateway::cleanupTestCase() {
    postgres.reset();
}

void tst_Gateway::signInAnswersWhatTheWindowReads_data() {
    QTest::addColumn<bool>("linked");
    QTest::addColumn<qint64>("tokenLeft");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("cookie");
    QTest::addColumn<int>("refreshes");

    const QByteArray good = "fusuario=tienda&fclave=" + Password;
    QTest::newRow("right password") << true << qint64(6 * 3600) << good << QByteArray("Listo!!!777") << true << 0;
    QTest::newRow("token with under an hour left is refreshed first")
        << true << qint64(1800) << good << QByteArray("Listo!!!777") << true << 1;
    QTest::newRow("password percent-encoded, as the window sends it")
        << true << qint64(6 * 3600) << QByteArray("fusuario=tienda&fclave=" + Password.toPercentEncoding())
        << QByteArray("Listo!!!777") << true << 0;
    QTest::newRow("wrong password") << true << qint64(6 * 3600) << QByteArray("fusuario=tienda&fclave=clave")
                                    << QByteArray(texts::WrongCredentials) << false << 0;
    QTest::newRow("password cut at a later &fclave= is wrong")
        << true << qint64(6 * 3600) << QByteArray("fusuario=tienda&fclave=clave&fclave=secreta")
        << QByteArray(texts::WrongCredentials) << false << 0;
    QTest::newRow("unknown user") << true << qint64(6 * 3600) << QByteArray("fusuario=otra&fclave=" + Password)
                                  << QByteArray(texts::WrongCredentials) << false << 0;
    QTest::newRow("empty password") << true << qint64(6 * 3600) << QByteArray("fusuario=tienda&fclave=")
                                    << QByteArray(texts::MissingCredentials) << false << 0;
    QTest::newRow("not linked yet") << false << qint64(0) << good << QByteArray(texts::NotLinked) << false << 0;
    // The marketplace refuses the stored refresh token (revoked, or spent elsewhere).
    QTest::newRow("authorization expired") << true << qint64(-60) << good << QByteArray(texts::Relink) << false << 0;
    QTest::newRow("marketplace down while refreshing")
        << true << qint64(60) << good << QByteArray(texts::MarketDown) << false << 0;
}

void tst_Gateway::signInAnswersWhatTheWindowReads() {
    QFETCH(bool, linked);
    QFETCH(qint64, tokenLeft);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, answer);
    QFETCH(bool, cookie);
    QFETCH(int, refreshes);
    Bench b(linked);
    if (linked) {
        b.setTokens(tokenLeft);
    }
    const QByteArray tag = QTest::currentDataTag();
    if (tag == "authorization expired") {
        b.market.refresh = "ref-other";
    } else if (tag == "marketplace down while refreshing") {
        b.market.script("POST /oauth/token", Script{{503, "{}"}});
    }
    const Response r = b.post(SignInPath, {}, body);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body, answer);
    QCOMPARE(b.market.refreshes, refreshes);
    QByteArray setCookie;
    for (const auto& [name, value] : r.headers) {
        if (name == "Set-Cookie") {
            setCookie = value;
        }
    }
    QCOMPARE(!setCookie.isEmpty(), cookie);
    if (tag == "authorization expired") {
        // The dead refresh token is not tried again: the next sign-in answers the same without a call.
        const qsizetype calls = b.market.calls.size();
        QCOMPARE(b.post(SignInPath, {}, body).body, answer);
        QCOMPARE(b.market.calls.size(), calls);
    }
    if (cookie) {
        QVERIFY(setCookie.startsWith("vantoria_sesion="));
        QVERIFY(setCookie.endsWith("; Secure; HttpOnly; Path=/"));
        // 256 random bits in URL-safe base64.
        QCOMPARE(setCookie.indexOf(';') - int(strlen("vantoria_sesion=")), 43);
    }
}

void tst_Gateway::fiveFailuresLockTheAccountForFifteenMinutes() {
    Bench b;
    const QByteArray wrong = "fusuario=tienda&fclave=mala";
    const QByteArray right = "fusuario=tienda&fclave=" + Password;
    for (int i = 1; i <= 4; ++i) {
        QCOMPARE(b.post(SignInPath, {}, wrong, {}, Start.addSecs(i)).body, QByteArray(texts::WrongCredentials));
    }
    const QByteArray locked =
        "Cuenta bloqueada por demasiados intentos fallidos. Intente de nuevo después de las 10:15.";
    QCOMPARE(QString::fromUtf8(b.post(SignInPath, {}, wrong, {}, Start.addSecs(5)).body), QString::fromUtf8(locked));
    QCOMPARE(b.post(SignInPath, {}, right, {}, Start.addSecs(60)).body, locked);
    QCOMPARE(b.post(SignInPath, {}, right, {}, Start.addSecs(5 + 15 * 60 - 1)).body, locked);
    QCOMPARE(b.post(SignInPath, {}, right, {}, Start.addSecs(5 + 15 * 60)).body, QByteArray("Listo!!!777"));
    // A success forgets earlier failures: four more do not lock.
    for (int i = 1; i <= 4; ++i) {
        QCOMPARE(b.post(SignInPath, {}, wrong, {}, Start.addSecs(2000 + i)).body, QByteArray(texts::WrongCredentials));
    }
}

void tst_Gateway::failuresFromOneAddressLockThatAddress() {
    Bench b;
    const auto signIn = [&](const QByteArray& body, const QString& peer, const QByteArray& forwarded, qint64 at) {
        Request r;
        r.method = "POST";
        r.path = SignInPath;
        r.body = body;
        r.peer = peer;
        if (!forwarded.isEmpty()) {
            r.headers.append({"x-real-ip", forwarded});
        }
        r.now = Start.addSecs(at);
        return QString::fromUtf8(b.gateway->handle(r).body);
    };
    const QByteArray right = "fusuario=tienda&fclave=" + Password;
    // Twenty user names, one wrong password each, through the proxy on this machine for one caller.
    for (int i = 1; i <= MaxAddressFailures; ++i) {
        QCOMPARE(signIn("fusuario=usuario" + QByteArray::number(i) + "&fclave=x", "127.0.0.1", "203.0.113.7", i),
                 QString::fromUtf8(texts::WrongCredentials));
    }
    const QString locked =
        QStringLiteral("Demasiados intentos fallidos desde esta dirección. Intente de nuevo después de las 10:15.");
    QCOMPARE(signIn(right, "127.0.0.1", "203.0.113.7", 30), locked);
    QCOMPARE(signIn(right, "127.0.0.1", "203.0.113.7", 1 + 15 * 60 - 1), locked);
    // Another caller behind the proxy, and a remote peer whose X-Real-IP is not believed, are their own addresses.
    QCOMPARE(signIn(right, "127.0.0.1", "203.0.113.8", 30), QStringLiteral("Listo!!!777"));
    QCOMPARE(signIn(right, "198.51.100.4", "203.0.113.7", 30), QStringLiteral("Listo!!!777"));
    // The oldest failure leaves the window: the address may try again.
    QCOMPARE(signIn(right, "127.0.0.1", "203.0.113.7", 1 + 15 * 60), QStringLiteral("Listo!!!777"));
    // The per-account lock is untouched by failures spread over many names.
    QCOMPARE(b.store.account("tienda")->failures, 0);
}

void tst_Gateway::requestsNeedTheirOwnLiveSession_data() {
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("cookieKind");  // 0 none, 1 the session's, 2 a made-up one
    QTest::addColumn<qint64>("later");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray search = SearchPath;
    const QByteArray price = PricePath;
    const QByteArray page = "limit=20&offset=0&seller_id=777";
    const QByteArray change = "men=480613&item_id=MLV700000000&precio_item=12";
    QTest::newRow("search without a cookie") << search << page << 0 << qint64(0) << QByteArray(texts::NoSession);
    QTest::newRow("price without a cookie") << price << change << 0 << qint64(0) << QByteArray(texts::NoSession);
    QTest::newRow("made-up session id") << price << change << 2 << qint64(0) << QByteArray(texts::NoSession);
    QTest::newRow("price after 12 idle hours")
        << price << change << 1 << qint64(12 * 3600 + 1) << QByteArray(texts::SessionExpired);
    QTest::newRow("search after 12 idle hours")
        << search << page << 1 << qint64(12 * 3600 + 1) << QByteArray(texts::SessionExpired);
    QTest::newRow("another seller's search")
        << search << QByteArray("limit=20&offset=0&seller_id=778") << 1 << qint64(0) << QByteArray(texts::OtherSeller);
    QTest::newRow("another seller's item") << price << QByteArray("men=480613&item_id=MLV800000000&precio_item=12") << 1
                                           << qint64(0) << QByteArray(texts::NotYours);
    QTest::newRow("price just inside 12 idle hours")
        << price << change << 1 << qint64(12 * 3600) << QByteArray(texts::PriceSet);
}

void tst_Gateway::requestsNeedTheirOwnLiveSession() {
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, query);
    QFETCH(int, cookieKind);
    QFETCH(qint64, later);
    QFETCH(QByteArray, answer);
    Bench b;
    b.market.addItems("777", 3);
    b.market.addItems("778", 1, 100000000);
    b.setTokens(30 * 3600);
    const QByteArray cookie = b.signIn();
    QVERIFY(!cookie.isEmpty());
    const QByteArray sent = cookieKind == 0   ? QByteArray()
                            : cookieKind == 1 ? cookie
                                              : "vantoria_sesion=" + randomToken();
    const Response r = b.post(path, query, {}, "otra=1; " + sent, Start.addSecs(later));
    QCOMPARE(r.status, 200);
    QCOMPARE(QString::fromUtf8(r.body), QString::fromUtf8(answer));
}

void tst_Gateway::priceAnswerFollowsTheMarketplace_data() {
    QTest::addColumn<QByteArray>("item");
    QTest::addColumn<QByteArray>("asked");
    QTest::addColumn<QByteArray>("scriptPrefix");
    QTest::addColumn<QList<int>>("scriptStatuses");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("applied");
    QTest::addColumn<QList<qint64>>("sleeps");

    const QByteArray item = "MLV700000000";
    const QByteArray put = "PUT /items/";
    const QStringList none;
    const QList<qint64> noWait;
    const auto set = [](const char* p) { return QStringList{QStringLiteral("MLV700000000=") + QLatin1String(p)}; };
    QTest::newRow("confirmed") << item << QByteArray("1234.5") << QByteArray() << QList<int>{}
                               << QByteArray(texts::PriceSet) << set("1234.5") << noWait;
    QTest::newRow("wrong men") << item << QByteArray("12") << QByteArray() << QList<int>{}
                               << QByteArray(texts::NotAuthorized) << none << noWait;
    QTest::newRow("zero") << item << QByteArray("0.004") << QByteArray() << QList<int>{} << QByteArray(texts::BadPrice)
                          << none << noWait;
    QTest::newRow("grouped") << item << QByteArray("1,234.50") << QByteArray() << QList<int>{}
                             << QByteArray(texts::BadPrice) << none << noWait;
    QTest::newRow("negative") << item << QByteArray("-5") << QByteArray() << QList<int>{} << QByteArray(texts::BadPrice)
                              << none << noWait;
    QTest::newRow("below the category's minimum") << QByteArray("MLV700000001") << QByteArray("50") << QByteArray()
                                                  << QList<int>{} << QByteArray(texts::BelowMinimum) << none << noWait;
    QTest::newRow("too high") << item << QByteArray("99999999999") << QByteArray() << QList<int>{}
                              << QByteArray(texts::TooHigh) << none << noWait;
    QTest::newRow("automated") << QByteArray("MLV700000002") << QByteArray("12") << QByteArray() << QList<int>{}
                               << QByteArray(texts::Automated) << none << noWait;
    QTest::newRow("paused") << QByteArray("MLV700000003") << QByteArray("12") << QByteArray() << QList<int>{}
                            << QByteArray(texts::NotActive) << none << noWait;
    QTest::newRow("another seller's") << QByteArray("MLV800000000") << QByteArray("12") << QByteArray() << QList<int>{}
                                      << QByteArray(texts::NotYours) << none << noWait;
    QTest::newRow("unknown") << QByteArray("MLV799999999") << QByteArray("12") << QByteArray() << QList<int>{}
                             << QByteArray(texts::NotFound) << none << noWait;
    QTest::newRow("classic variations all get the price")
        << QByteArray("MLV700000004") << QByteArray("15") << QByteArray() << QList<int>{} << QByteArray(texts::PriceSet)
        << QStringList{QStringLiteral("MLV700000004=15")} << noWait;
    QTest::newRow("403 on the PUT") << item << QByteArray("12") << put << QList<int>{403} << QByteArray(texts::NotYours)
                                    << none << noWait;
    QTest::newRow("401 refreshes once, then success")
        << item << QByteArray("12") << put << QList<int>{401} << QByteArray(texts::PriceSet) << set("12") << noWait;
    QTest::newRow("401 twice") << item << QByteArray("12") << put << QList<int>{401, 401} << QByteArray(texts::Relink)
                               << none << noWait;
    QTest::newRow("409 waits 3 s, then success") << item << QByteArray("12") << put << QList<int>{409}
                                                 << QByteArray(texts::PriceSet) << set("12") << QList<qint64>{3000};
    QTest::newRow("409 twice") << item << QByteArray("12") << put << QList<int>{409, 409} << QByteArray(texts::Busy)
                               << none << QList<qint64>{3000};
    QTest::newRow("429 three times, then success")
        << item << QByteArray("12") << put << QList<int>{429, 429, 429} << QByteArray(texts::PriceSet) << set("12")
        << QList<qint64>{2000, 4000, 8000};
    QTest::newRow("429 four times") << item << QByteArray("12") << put << QList<int>{429, 429, 429, 429}
                                    << QByteArray(texts::RateLimited) << none << QList<qint64>{2000, 4000, 8000};
    QTest::newRow("503 once, then success")
        << item << QByteArray("12") << put << QList<int>{503} << QByteArray(texts::PriceSet) << set("12") << noWait;
    // A PUT without an answer may have landed: the item is read back before the price is sent again.
    QTest::newRow("PUT time-out twice, the item read back between")
        << item << QByteArray("12") << put << QList<int>{0, 0} << QByteArray(texts::Unconfirmed) << none << noWait;
    QTest::newRow("429 on reading the item, then time-outs within 20 s")
        << item << QByteArray("12") << QByteArray("GET /items/") << QList<int>{429, 429, 0, 0}
        << QByteArray(texts::MarketDown) << none << QList<qint64>{2000, 4000};
}

void tst_Gateway::priceAnswerFollowsTheMarketplace() {
    QFETCH(QByteArray, item);
    QFETCH(QByteArray, asked);
    QFETCH(QByteArray, scriptPrefix);
    QFETCH(QList<int>, scriptStatuses);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, applied);
    QFETCH(QList<qint64>, sleeps);
    Bench b;
    b.market.addItems("777", 5);
    b.market.addItems("778", 1, 100000000);
    b.market.items["MLV700000001"].minimum = 100;
    b.market.items["MLV700000002"].automated = true;
    b.market.items["MLV700000003"].status = QStringLiteral("paused");
    b.market.items["MLV700000004"].variations = 3;
    b.market.items["MLV700000004"].variationPrices = {QStringLiteral("9"), QStringLiteral("9"), QStringLiteral("9")};
    Script script;
    for (const int status : scriptStatuses) {
        // A time-out takes the client's whole ten seconds.
        script.push_back({status, status == 0 ? QByteArray() : FakeMarketplace::error("scripted", "scripted", status),
                          status == 0 ? 10000 : 0});
    }
    b.market.script(scriptPrefix, script);
    const QByteArray cookie = b.signIn();
    const qint64 before = b.clock.now;
    const QByteArray key = QTest::currentDataTag() == QByteArray("wrong men") ? "480614" : "480613";
    const Response r = b.price(cookie, item, asked, key);
    QCOMPARE(r.status, 200);
    QCOMPARE(QString::fromUtf8(r.body), QString::fromUtf8(answer));
    QCOMPARE(b.market.applied, applied);
    QCOMPARE(b.clock.sleeps, sleeps);
    QVERIFY(b.clock.now - before <= 20000);
    if (item == "MLV700000004" && !applied.isEmpty()) {
        QCOMPARE(b.market.calls.filter("PUT").size(), 1);
        QVERIFY(b.market.itemJson("MLV700000004").contains("{\"id\":5002,\"price\":15}"));
    }
    const QList<AuditRow> audit = b.store.audit();
    QCOMPARE(audit.size(), 1);
    QCOMPARE(audit[0].user, QStringLiteral("tienda"));
    QCOMPARE(audit[0].sellerId, QStringLiteral("777"));
    QCOMPARE(audit[0].item, QString::fromUtf8(item));
    QCOMPARE(audit[0].priceAsked, QString::fromUtf8(asked));
    QCOMPARE(audit[0].priceSet, applied.isEmpty() ? QString() : applied[0].section(u'=', 1));
    QCOMPARE(audit[0].outcome, QString::fromUtf8(answer));
}

void tst_Gateway::pricesAreRoundedToTheCurrency_data() {
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<bool>("emptyPutAnswer");
    QTest::addColumn<bool>("ignored");
    QTest::addColumn<QByteArray>("answer");

    const QByteArray ok = texts::PriceSet;
    QTest::newRow("two places, half up") << 2 << "10.005"
                                         << "10.01" << false << false << ok;
    QTest::newRow("two places, carry") << 2 << "19.999"
                                       << "20" << false << false << ok;
    QTest::newRow("no places") << 0 << "1234.5"
                               << "1235" << false << false << ok;
    QTest::newRow("whole stays whole") << 2 << "007"
                                       << "7" << false << false << ok;
    QTest::newRow("empty PUT answer, item shows the price") << 2 << "12.5"
                                                            << "12.5" << true << false << ok;
    QTest::newRow("empty PUT answer, item kept its price")
        << 2 << "12.5" << QString() << true << true << QByteArray(texts::Unconfirmed);
    QTest::newRow("PUT answer with the old price")
        << 2 << "12.5" << QString() << false << true << QByteArray(texts::Unconfirmed);
}

void tst_Gateway::pricesAreRoundedToTheCurrency() {
    QFETCH(int, decimals);
    QFETCH(QString, asked);
    QFETCH(QString, sent);
    QFETCH(bool, emptyPutAnswer);
    QFETCH(bool, ignored);
    QFETCH(QByteArray, answer);
    Bench b;
    b.market.addItems("777", 1);
    b.market.decimals = decimals;
    b.market.putAnswersEmpty = emptyPutAnswer;
    b.market.putIgnoresPrice = ignored;
    const Response r = b.price(b.signIn(), "MLV700000000", asked.toUtf8());
    QCOMPARE(r.body, answer);
    QCOMPARE(b.market.applied, sent.isEmpty() ? QStringList() : QStringList{"MLV700000000=" + sent});
}

void tst_Gateway::searchPagesCountOnlyListingsTheMarketplaceReturns() {
    Bench b;
    b.market.addItems("777", 45);
    b.market.dropped = {QStringLiteral("MLV700000007")};
    const QByteArray cookie = b.signIn();
    QStringList seen;
    QList<int> totals;
    QList<int> counts;
    for (int offset = 0; offset < 60; offset += 20) {
        const Response r =
            b.post(SearchPath, "limit=20&offset=" + QByteArray::number(offset) + "&seller_id=777", {}, cookie);
        const json::ParseOutcome page = json::parseJsonUtf8(r.body);
        QVERIFY2(page.value && page.value->isDictionary(), r.body.constData());
        const json::Dictionary& d = page.value->dictionary();
        totals.append(d.Item(u"paging").dictionary().Item(u"primary_results").number().toText(u'.').toInt());
        counts.append(d.Item(u"results").collection().Count());
        for (const json::JsonValue& v : d.Item(u"results").collection()) {
            seen.append(v.dictionary().Item(u"id").text());
        }
        if (offset + 20 >= totals.last()) {
            break;
        }
    }
    QCOMPARE(totals, (QList<int>{44, 44, 44}));
    QCOMPARE(counts, (QList<int>{20, 20, 4}));
    QCOMPARE(seen.size(), 44);
    QVERIFY(!seen.contains(QStringLiteral("MLV700000007")));
    QCOMPARE(seen.first(), QStringLiteral("MLV700000000"));
    QCOMPARE(seen.last(), QStringLiteral("MLV700000044"));
    QCOMPARE(seen.removeDuplicates(), 0);
    // One multiget for each full page, a second only where a dropped id left the first page short.
    QCOMPARE(b.market.multigets, (QList<qsizetype>{20, 1, 20, 4}));
    QCOMPARE(b.market.calls.filter("/items/search").size(), 1);
}

void tst_Gateway::searchAnswersTheJsonTheWindowReads() {
    Bench b;
    b.market.addItems("777", 2);
    b.market.items["MLV700000001"].price = QStringLiteral("1500.75");
    const Response r = b.post(SearchPath, "limit=20&offset=0&seller_id=777", {}, b.signIn());
    QCOMPARE(r.status, 200);
    QCOMPARE(r.body,
             QByteArray("{\"paging\":{\"total\":2,\"primary_results\":2,\"offset\":0,\"limit\":20},\"results\":["
                        "{\"id\":\"MLV700000000\",\"title\":\"Producto MLV700000000\",\"price\":10,"
                        "\"currency_id\":\"VES\",\"permalink\":\"https://articulo.mercadolibre.com.ve/"
                        "MLV700000000\"},{\"id\":\"MLV700000001\",\"title\":\"Producto MLV700000001\","
                        "\"price\":1500.75,\"currency_id\":\"VES\",\"permalink\":\"https://articulo."
                        "mercadolibre.com.ve/MLV700000001\"}]}"));
    b.market.script("GET /items?", Script{{500, "{}"}, {500, "{}"}});
    const Response failed = b.post(SearchPath, "limit=20&offset=0&seller_id=777", {}, b.signIn());
    QCOMPARE(failed.body, QByteArray(texts::MarketDown));
}

void tst_Gateway::searchScansPastAThousandListings() {
    Bench b;
    b.market.addItems("777", 1250);
    const QByteArray cookie = b.signIn();
    const QByteArray head = "{\"paging\":{\"total\":1250,\"primary_results\":1250,\"offset\":0,\"limit\":20}";
    QCOMPARE(b.post(SearchPath, "limit=20&offset=0&seller_id=777", {}, cookie).body.left(head.size()), head);
    const Response last = b.post(SearchPath, "limit=20&offset=1240&seller_id=777", {}, cookie);
    const json::ParseOutcome page = json::parseJsonUtf8(last.body);
    QVERIFY(page.value);
    const json::Collection& results = page.value->dictionary().Item(u"results").collection();
    QCOMPARE(results.Count(), 10);
    QCOMPARE(results.Item(1).dictionary().Item(u"id").text(), QStringLiteral("MLV700001240"));
    QCOMPARE(results.Item(10).dictionary().Item(u"id").text(), QStringLiteral("MLV700001249"));
    // The snapshot is taken once, at offset 0: the first page, then 13 scan pages and the empty one that ends it.
    QCOMPARE(b.market.calls.filter("/items/search").size(), 1 + 14);
    QCOMPARE(b.market.calls.filter("search_type=scan").size(), 14);
}

void tst_Gateway::concurrentRequestsAfterExpirySpendTheRefreshTokenOnce() {
    Bench b;
    b.market.addItems("777", 20);
    b.setTokens(30 * 3600);
    const QByteArray cookie = b.signIn();
    // The marketplace already considers the token dead; the store still believes it valid, so every request meets
    // a 401 and asks for a refresh at once.
    b.market.access = "acc-revoked";
    // Two gateways on one store file stand for two processes; each has its own connections.
    Store second(b.store.path());
    QVERIFY(second.open());
    SystemClock clock;
    GatewayConfig config{{"app-1", "secreto", "https://pasarela.example/oauth/callback"},
                         "https://auth.example/authorization",
                         "https://pasarela.example",
                         PasswordCost::minimum(),
                         20000};
    Gateway one(b.store, b.market, clock, b.sealer, config);
    Gateway two(second, b.market, clock, b.sealer, config);
    QList<QByteArray> answers(20);
    QList<QThread*> threads;
    for (int i = 0; i < 20; ++i) {
        threads.append(QThread::create([&, i] {
            Request r;
            r.method = "POST";
            r.path = PricePath;
            r.query = splitQuery("men=480613&item_id=MLV7000000" + QByteArray::number(i).rightJustified(2, '0') +
                                 "&precio_item=" + QByteArray::number(100 + i));
            r.headers.append({"cookie", cookie});
            r.now = Start;
            answers[i] = (i % 2 ? one : two).handle(r).body;
        }));
    }
    for (QThread* t : threads) {
        t->start();
    }
    for (QThread* t : threads) {
        QVERIFY(t->wait(60000));
        delete t;
    }
    QCOMPARE(answers, QList<QByteArray>(20, texts::PriceSet));
    QCOMPARE(b.market.refreshes, 1);
    QCOMPARE(b.market.applied.size(), 20);
}

void tst_Gateway::linkingStoresTheSellerAndSealsItsTokens() {
    Bench b(false);
    const std::optional<QByteArray> link = b.gateway->createLink("tienda", Start.toSecsSinceEpoch());
    QVERIFY(link);
    QVERIFY(link->startsWith("https://pasarela.example/vincular/"));
    const QByteArray path = link->mid(strlen("https://pasarela.example"));
    QCOMPARE(b.get("/vincular/otro", {}).status, 404);
    const Response redirect = b.get(path, {});
    QCOMPARE(redirect.status, 302);
    QByteArray location;
    for (const auto& [name, value] : redirect.headers) {
        if (name == "Location") {
            location = value;
        }
    }
    QVERIFY(
        location.startsWith("https://auth.example/authorization?response_type=code&client_id=app-1&redirect_uri="
                            "https%3A%2F%2Fpasarela.example%2Foauth%2Fcallback&state="));
    const QUrlQuery query(QUrl(QString::fromUtf8(location)));
    QCOMPARE(query.queryItemValue("code_challenge_method"), QStringLiteral("S256"));
    const QByteArray state = query.queryItemValue("state").toUtf8();
    b.market.expectedChallenge = query.queryItemValue("code_challenge").toUtf8();

    QCOMPARE(b.get("/oauth/callback", "code=code-1&state=forged").status, 400);
    const Response linked = b.get("/oauth/callback", "code=code-1&state=" + state);
    QCOMPARE(linked.status, 200);
    QVERIFY(linked.body.contains("<h1>Cuenta vinculada</h1>"));
    QVERIFY(!linked.body.contains("<script"));
    QCOMPARE(b.store.account("tienda")->sellerId, QStringLiteral("777"));
    // The state and the link work once.
    QCOMPARE(b.get("/oauth/callback", "code=code-1&state=" + state).status, 400);
    QCOMPARE(b.get(path, {}).status, 404);
    QCOMPARE(b.post(SignInPath, {}, "fusuario=tienda&fclave=" + Password).body, QByteArray("Listo!!!777"));

    // No token the marketplace issued is in the store's files.
    QByteArray files;
    for (const QString& name : storeFiles(b.dir)) {
        QFile f(name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        files += f.readAll();
    }
    QVERIFY(!files.isEmpty());
    QVERIFY(!files.contains(b.market.access));
    QVERIFY(!files.contains(b.market.refresh));
    QVERIFY(!files.contains(Password));
}

void tst_Gateway::settingsNameTheFaultyKey_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("error");

    const QByteArray market =
        "[marketplace]\napi_url = https://127.0.0.1:9000\nauth_url = https://127.0.0.1:9000/auth\n"
        "client_id = app-1\nclient_secret_file = secret.txt\n"
        "redirect_uri = https://pasarela.example/oauth/callback\n";
    const QByteArray store = "[store]\ndatabase = gateway.sqlite\nkey_file = gateway.key\n";
    QTest::newRow("plain HTTP on loopback") << "[server]\nlisten = 127.0.0.1:0\n" + market + store << QString();
    QTest::newRow("plain HTTP elsewhere")
        << "[server]\nlisten = 0.0.0.0:8443\n" + market + store
        << "gateway.ini: [server] listen: sin certificate ni key solo se escucha en una dirección local (127.0.0.1)";
    QTest::newRow("certificate without key")
        << "[server]\nlisten = 127.0.0.1:0\ncertificate = secret.txt\n" + market + store
        << "gateway.ini: [server] key: certificate y key van juntos";
    QTest::newRow("listen without port") << "[server]\nlisten = 127.0.0.1\n" + market + store
                                         << "gateway.ini: [server] listen: se esperaba HOST:PUERTO";
    QTest::newRow("API over plain HTTP") << "[server]\nlisten = 127.0.0.1:0\n" +
                                                QByteArray(market).replace("https://127.0.0.1:9000\n", "http://x\n") +
                                                store
                                         << "gateway.ini: [marketplace] api_url: se esperaba una dirección https://";
    QTest::newRow("no database") << "[server]\nlisten = 127.0.0.1:0\n" + market + "[store]\nkey_file = k\n"
                                 << "gateway.ini: [store] database: falta";
    QTest::newRow("PostgreSQL URL") << "[server]\nlisten = 127.0.0.1:0\n" + market +
                                           "[store]\ndatabase = postgresql://gw:cl%40ve@db.example:5433/"
                                           "pasarela?sslmode=require\nkey_file = k\n"
                                    << QString();
    QTest::newRow("PostgreSQL URL without a database")
        << "[server]\nlisten = 127.0.0.1:0\n" + market +
               "[store]\ndatabase = postgresql://gw:x@db.example:5433\nkey_file = k\n"
        << "gateway.ini: [store] database: se esperaba postgresql://USUARIO:CLAVE@SERVIDOR:PUERTO/BASE";
    QTest::newRow("PostgreSQL URL with an unknown option")
        << "[server]\nlisten = 127.0.0.1:0\n" + market +
               "[store]\ndatabase = postgresql://gw:x@db.example/p?host=/tmp\nkey_file = k\n"
        << "gateway.ini: [store] database: opción desconocida o vacía en la dirección: host";
}

void tst_Gateway::settingsNameTheFaultyKey() {
    QFETCH(QByteArray, text);
    QFETCH(QString, error);
    QTemporaryDir dir;
    QFile secret(dir.filePath("secret.txt"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("secreto\n");
    secret.close();
    QString got;
    const std::optional<GatewaySettings> s = parseSettings(dir.filePath("gateway.ini"), text, &got);
    QCOMPARE(got.replace(dir.path() + u'/', QString()), error);
    QCOMPARE(s.has_value(), error.isEmpty());
    if (s && isPostgresUrl(s->database)) {
        // Kept as written, not taken for a file; the password comes out decoded and is never shown.
        const std::optional<PostgresLocation> l = parsePostgresUrl(s->database, &got);
        QVERIFY(l);
        QCOMPARE(QStringList({l->host, QString::number(l->port), l->user, l->password, l->database, l->options}),
                 QStringList({"db.example", "5433", "gw", "cl@ve", "pasarela",
                              "sslmode=require;connect_timeout=5;tcp_user_timeout=10000"}));
        QCOMPARE(Store(s->database).displayName(),
                 QStringLiteral("postgresql://gw@db.example:5433/pasarela?sslmode=require"));
    } else if (s) {
        QCOMPARE(s->database, dir.filePath("gateway.sqlite"));
        QCOMPARE(s->publicBase(), QByteArray("https://pasarela.example"));
    }
}

void tst_Gateway::storesMigrateAndCopy() {
    QTemporaryDir dir;
    const QString old = dir.filePath("antigua.sqlite");
    {
        // A file as the first gateway left it: its tables, rows, and no schema version.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "old");
        db.setDatabaseName(old);
        QVERIFY(db.open());
        QSqlQuery q(db);
        for (const char* sql :
             {"CREATE TABLE accounts (user TEXT PRIMARY KEY, password_hash TEXT NOT NULL, seller_id TEXT NOT NULL "
              "DEFAULT '', failures INTEGER NOT NULL DEFAULT 0, locked_until INTEGER NOT NULL DEFAULT 0)",
              "CREATE TABLE sellers (seller_id TEXT PRIMARY KEY, access_sealed TEXT NOT NULL, refresh_sealed TEXT NOT "
              "NULL, expires_at INTEGER NOT NULL, relink INTEGER NOT NULL DEFAULT 0)",
              "CREATE TABLE audit (id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, user TEXT NOT NULL, "
              "seller_id TEXT NOT NULL, item TEXT NOT NULL, price_asked TEXT NOT NULL, price_set TEXT NOT NULL, "
              "outcome TEXT NOT NULL, market_status INTEGER NOT NULL)",
              "INSERT INTO accounts VALUES ('tienda', 'hash', '777', 2, 1774000000)",
              "INSERT INTO sellers VALUES ('777', 'sellado-a', 'sellado-r', 1774009999, 0)",
              "INSERT INTO audit VALUES (41, '2026-03-20T10:00:00Z', 'tienda', '777', 'MLV1', '12', '12', 'Listo!!! "
              "Precio actualizado.', 200)"}) {
            QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
        }
    }
    QSqlDatabase::removeDatabase("old");
    Store source(old);
    QVERIFY2(source.open(), qPrintable(source.lastError()));
    QCOMPARE(source.schemaVersion(), Store::SchemaVersion);
    QCOMPARE(source.account("tienda")->lockedUntil, 1774000000);

    Store target(freshStore(dir));
    QVERIFY2(target.open(), qPrintable(target.lastError()));
    QStringList copied;
    QVERIFY2(target.copyFrom(source, &copied), qPrintable(target.lastError()));
    QCOMPARE(copied, QStringList({"accounts: 1", "sellers: 1", "refresh_locks: 0", "sessions: 0", "links: 0",
                                  "oauth_states: 0", "audit: 1"}));
    const std::optional<Account> a = target.account("tienda");
    QVERIFY(a);
    QCOMPARE(QStringList({a->passwordHash, a->sellerId, QString::number(a->failures), QString::number(a->lockedUntil)}),
             QStringList({"hash", "777", "2", "1774000000"}));
    QCOMPARE(target.tokens("777")->refreshSealed, QByteArray("sellado-r"));
    QCOMPARE(target.tokens("777")->expiresAt, 1774009999);
    // The audit goes on after the rows copied.
    QVERIFY2(target.addAudit({"2026-03-20T11:00:00Z", "tienda", "777", "MLV2", "5", "", "x", 400}),
             qPrintable(target.lastError()));
    const QList<AuditRow> audit = target.audit("777");
    QCOMPARE(audit.size(), 2);
    QCOMPARE(audit[0].outcome, QStringLiteral("Listo!!! Precio actualizado."));
    QCOMPARE(audit[1].item, QStringLiteral("MLV2"));
    // Copying into a store that has rows is refused and changes nothing.
    copied.clear();
    QVERIFY(!target.copyFrom(source, &copied));
    QCOMPARE(target.lastError(), QStringLiteral("la base de destino ya tiene datos (tabla accounts): copie a una base "
                                                "vacía"));
    QCOMPARE(target.audit().size(), 2);

    // Two gateways starting at once on a new store: one makes the tables, the other waits for it and finds them.
    const QString shared = freshStore(dir).replace("gateway.sqlite", "juntas.sqlite");
    Store x(shared);
    Store y(shared);
    bool xOpened = false;
    QThread* other = QThread::create([&] { xOpened = x.open(); });
    other->start();
    const bool yOpened = y.open();
    QVERIFY(other->wait(30000));
    delete other;
    QVERIFY2(xOpened && yOpened, qPrintable(x.lastError() + y.lastError()));
    QCOMPARE(x.schemaVersion(), Store::SchemaVersion);
    QCOMPARE(y.schemaVersion(), Store::SchemaVersion);

    // A store from a newer gateway is not touched.
    Store newer(freshStore(dir).replace("gateway.sqlite", "nueva.sqlite"));
    QVERIFY(newer.open());
    {
        QString error;
        QSqlDatabase db = QSqlDatabase::addDatabase(newer.isPostgres() ? "QPSQL" : "QSQLITE", "newer");
        if (newer.isPostgres()) {
            const std::optional<PostgresLocation> l = parsePostgresUrl(newer.path(), &error);
            db.setHostName(l->host);
            db.setPort(l->port);
            db.setUserName(l->user);
            db.setPassword(l->password);
            db.setDatabaseName(l->database);
        } else {
            db.setDatabaseName(newer.path());
        }
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec("INSERT INTO schema_version (version, applied_at) VALUES (2, 0)"));
    }
    QSqlDatabase::removeDatabase("newer");
    Store again(newer.path());
    QVERIFY(!again.open());
    QCOMPARE(again.lastError(),
             QStringLiteral("la base tiene el esquema 2 y esta pasarela conoce hasta el 1: actualice "
                            "la pasarela"));
}

int main(int argc, char** argv) {
    // Lock times are shown in the gateway's local time; the tests fix it.
    qputenv("TZ", "UTC");
    QCoreApplication app(argc, argv);
    if (!initSecrets()) {
        return 1;
    }
    tst_Gateway test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_gateway.moc"
