#include "GatewaySettings.h"

#include "Store.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QUrl>

namespace gateway {

QByteArray GatewaySettings::publicBase() const {
    const QUrl url(QString::fromUtf8(redirectUri));
    return url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString().toUtf8();
}

bool isLoopback(const QString& host) {
    if (host == u"localhost") {
        return true;
    }
    if (host == u"::1") {
        return true;
    }
    const QStringList parts = host.split(u'.');
    if (parts.size() != 4 || parts.first() != u"127") {
        return false;
    }
    for (const QString& part : parts) {
        bool ok = false;
        if (part.toUInt(&ok) > 255 || !ok) {
            return false;
        }
    }
    return true;
}

std::optional<GatewaySettings> parseSettings(const QString& file, const QByteArray& text, QString* error) {
    QHash<QString, QString> values;  // "section/key"
    QString section;
    int lineNumber = 0;
    for (const QByteArray& raw : text.split('\n')) {
        ++lineNumber;
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) {
            continue;
        }
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            section = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0) {
            *error = QStringLiteral("%1: línea %2: se esperaba clave = valor").arg(file).arg(lineNumber);
            return std::nullopt;
        }
        values.insert(section + u'/' + line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    const auto fail = [&](const QString& key, const QString& why) {
        *error = QStringLiteral("%1: [%2] %3: %4").arg(file, key.section(u'/', 0, 0), key.section(u'/', 1), why);
        return std::nullopt;
    };
    const QDir base = QFileInfo(file).absoluteDir();
    const auto pathOf = [&](const QString& key) {
        const QString v = values.value(key);
        return v.isEmpty() ? v : QDir::cleanPath(base.absoluteFilePath(v));
    };
    const auto isHttpUrl = [](const QString& v, bool httpsOnly) {
        const QUrl url(v, QUrl::StrictMode);
        return url.isValid() && !url.host().isEmpty() &&
               (url.scheme() == u"https" || (!httpsOnly && url.scheme() == u"http"));
    };

    GatewaySettings s;
    const QString listen = values.value(QStringLiteral("server/listen"));
    const qsizetype colon = listen.lastIndexOf(u':');
    bool portOk = false;
    const uint port = colon > 0 ? listen.mid(colon + 1).toUInt(&portOk) : 0;
    if (colon <= 0 || !portOk || port > 65535) {
        return fail(QStringLiteral("server/listen"), QStringLiteral("se esperaba HOST:PUERTO"));
    }
    s.host = listen.left(colon);
    if (s.host.startsWith(u'[') && s.host.endsWith(u']')) {
        s.host = s.host.mid(1, s.host.size() - 2);
    }
    s.port = static_cast<quint16>(port);
    s.certificate = pathOf(QStringLiteral("server/certificate"));
    s.key = pathOf(QStringLiteral("server/key"));
    if (s.certificate.isEmpty() != s.key.isEmpty()) {
        return fail(s.certificate.isEmpty() ? QStringLiteral("server/certificate") : QStringLiteral("server/key"),
                    QStringLiteral("certificate y key van juntos"));
    }
    for (const QString& key : {QStringLiteral("server/certificate"), QStringLiteral("server/key")}) {
        if (!pathOf(key).isEmpty() && !QFileInfo(pathOf(key)).isReadable()) {
            return fail(key, QStringLiteral("no se puede leer %1").arg(pathOf(key)));
        }
    }
    if (!s.tls() && !isLoopback(s.host)) {
        return fail(QStringLiteral("server/listen"),
                    QStringLiteral("sin certificate ni key solo se escucha en una dirección local (127.0.0.1)"));
    }
    s.apiUrl = values.value(QStringLiteral("marketplace/api_url")).toUtf8();
    while (s.apiUrl.endsWith('/')) {
        s.apiUrl.chop(1);
    }
    if (!isHttpUrl(QString::fromUtf8(s.apiUrl), true)) {
        return fail(QStringLiteral("marketplace/api_url"), QStringLiteral("se esperaba una dirección https://"));
    }
    s.authUrl = values.value(QStringLiteral("marketplace/auth_url")).toUtf8();
    if (!isHttpUrl(QString::fromUtf8(s.authUrl), true)) {
        return fail(QStringLiteral("marketplace/auth_url"), QStringLiteral("se esperaba una dirección https://"));
    }
    s.clientId = values.value(QStringLiteral("marketplace/client_id")).toUtf8();
    if (s.clientId.isEmpty()) {
        return fail(QStringLiteral("marketplace/client_id"), QStringLiteral("falta"));
    }
    s.clientSecretFile = pathOf(QStringLiteral("marketplace/client_secret_file"));
    if (s.clientSecretFile.isEmpty() || !QFileInfo(s.clientSecretFile).isReadable()) {
        return fail(QStringLiteral("marketplace/client_secret_file"),
                    s.clientSecretFile.isEmpty() ? QStringLiteral("falta")
                                                 : QStringLiteral("no se puede leer %1").arg(s.clientSecretFile));
    }
    s.redirectUri = values.value(QStringLiteral("marketplace/redirect_uri")).toUtf8();
    if (!isHttpUrl(QString::fromUtf8(s.redirectUri), false)) {
        return fail(QStringLiteral("marketplace/redirect_uri"), QStringLiteral("se esperaba una dirección https://"));
    }
    s.extraCa = pathOf(QStringLiteral("marketplace/extra_ca"));
    if (!s.extraCa.isEmpty() && !QFileInfo(s.extraCa).isReadable()) {
        return fail(QStringLiteral("marketplace/extra_ca"), QStringLiteral("no se puede leer %1").arg(s.extraCa));
    }
    const QString timeout = values.value(QStringLiteral("marketplace/timeout"));
    if (!timeout.isEmpty()) {
        bool ok = false;
        s.timeoutSeconds = timeout.toInt(&ok);
        if (!ok || s.timeoutSeconds < 1 || s.timeoutSeconds > 20) {
            return fail(QStringLiteral("marketplace/timeout"), QStringLiteral("se esperaban segundos, de 1 a 20"));
        }
    }
    // An SQLite file, or a PostgreSQL database for several gateways: postgresql://USER:PASSWORD@HOST:PORT/DBNAME.
    s.database = values.value(QStringLiteral("store/database"));
    if (isPostgresUrl(s.database)) {
        QString why;
        if (!parsePostgresUrl(s.database, &why)) {
            return fail(QStringLiteral("store/database"), why);
        }
    } else {
        s.database = pathOf(QStringLiteral("store/database"));
    }
    if (s.database.isEmpty()) {
        return fail(QStringLiteral("store/database"), QStringLiteral("falta"));
    }
    s.keyFile = pathOf(QStringLiteral("store/key_file"));
    if (s.keyFile.isEmpty()) {
        return fail(QStringLiteral("store/key_file"), QStringLiteral("falta"));
    }
    return s;
}

}  // namespace gateway
