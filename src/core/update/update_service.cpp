#include "core/update/update_service.h"

#include "core/models/errors.h"
#include "core/update/http_get.h"

#include <QCoroNetworkReply>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QStringDecoder>

namespace dovrel {

namespace {

/// What a manifest body may hold while it arrives: the reply is never allowed to buffer
/// more, and a body that passes the cap ends the transfer.
class ManifestBody {
public:
    void onData(QNetworkReply &reply) {
        if (_overCap) {
            return;
        }
        if (httpStatus(reply) != 200) {
            // The body of an error status is never read; the status decides.
            reply.skip(reply.bytesAvailable());
            return;
        }
        const QVariant announced = reply.header(QNetworkRequest::ContentLengthHeader);
        if (announced.isValid() && announced.toLongLong() > manifestSizeCap) {
            _stop(reply);
            return;
        }
        _bytes += reply.read(manifestSizeCap + 1 - _bytes.size());
        if (_bytes.size() > manifestSizeCap) {
            _stop(reply);
        }
    }

    bool overCap() const { return _overCap; }
    const QByteArray &bytes() const { return _bytes; }

private:
    void _stop(QNetworkReply &reply) {
        _overCap = true;
        _bytes.clear();
        abortLater(reply);
    }

    QByteArray _bytes;
    bool _overCap = false;
};

QCoro::Task<std::optional<UpdateInfo>> fetchManifest(QUrl uri, QNetworkAccessManager *client,
                                                     CurrentVersionProvider currentVersion) {
    // The guard is made inside: a QPointer argument of a coroutine trips GCC 12.
    const QPointer<QNetworkAccessManager> http(client);
    if (!http) {
        throw NetworkError(QStringLiteral("no HTTP client for the update check"));
    }
    if (const std::optional<QString> refusal = transportRefusal(uri)) {
        throw NetworkError(*refusal);
    }
    const UpdateGet get(*http, uri);
    QNetworkReply *reply = &get.reply();
    reply->setReadBufferSize(manifestSizeCap);
    ManifestBody body;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                     [&body, reply] { body.onData(*reply); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply,
                     [&body, reply] { body.onData(*reply); });
    co_await qCoro(reply).waitForFinished();
    body.onData(*reply);

    if (const std::optional<QString> refusal = get.refusal()) {
        throw NetworkError(*refusal);
    }
    if (body.overCap()) {
        throw FormatError(QStringLiteral("update manifest %1 is larger than %2 bytes — refusing")
                              .arg(uri.toDisplayString(QUrl::RemoveUserInfo))
                              .arg(manifestSizeCap));
    }
    if (isTransportFailure(*reply)) {
        throw networkErrorOf(*reply);
    }
    const int status = httpStatus(*reply);
    if (status != 200) {
        throw HttpError(QStringLiteral("update manifest %1 returned HTTP %2")
                            .arg(uri.toDisplayString(QUrl::RemoveUserInfo))
                            .arg(status),
                        status, uri);
    }
    if (reply->error() != QNetworkReply::NoError) {
        throw networkErrorOf(*reply);
    }
    const QString text = UpdateService::decodeBody(body.bytes(), reply->rawHeader("Content-Type"));
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        throw FormatError(QStringLiteral("update manifest is not JSON: ") +
                          parseError.errorString());
    }
    if (!document.isObject()) {
        throw TypeError(QStringLiteral("update manifest is not a JSON object"));
    }
    UpdateInfo info = UpdateInfo::fromJson(document.object());
    const CurrentVersion current = currentVersion();
    if (info.isNewerThan(current.version, current.build)) {
        co_return info;
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<UpdateInfo>> quietly(QCoro::Task<std::optional<UpdateInfo>> check) {
    try {
        co_return co_await std::move(check);
    } catch (const std::exception &error) {
        // Nobody is told, but a refused or broken manifest must be traceable: a warning,
        // which the systems that hide debug output by default still show.
        qWarning().noquote() << "Dovrel: update check failed:" << error.what();
        co_return std::nullopt;
    }
}

} // namespace

UpdateService::UpdateService(QUrl manifestUri, CurrentVersionProvider currentVersion,
                             QNetworkAccessManager &http, std::shared_ptr<Preferences> preferences)
    : _manifestUri(std::move(manifestUri))
    , _currentVersion(std::move(currentVersion))
    , _http(&http)
    , _preferences(std::move(preferences)) {}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::checkOrThrow() const {
    // Everything the check needs is copied into it, so it does not depend on this
    // service while it waits.
    return fetchManifest(_manifestUri, _http.get(), _currentVersion);
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::check() const {
    return quietly(checkOrThrow());
}

bool UpdateService::isDismissed(const QString &key) const {
    const std::optional<QString> stored = _preferences->getString(dismissedKey);
    return stored && *stored == key;
}

void UpdateService::dismiss(const QString &key) {
    _preferences->setString(dismissedKey, key);
}

QUrl UpdateService::artifactUri(const QString &reference) const {
    const QUrl parsed(reference, QUrl::StrictMode);
    if (!parsed.isValid()) {
        throw FormatError(QStringLiteral("update artifact reference is not a valid URI"));
    }
    QUrl target = parsed;
    if (parsed.scheme().isEmpty()) {
        target = _manifestUri.resolved(parsed);
        // A plain relative reference stays on the manifest's origin by construction.
        // A network-path reference ("//host/x") has no scheme either but names its own
        // host: it is held to the origin rule below like an absolute one.
        if (parsed.host().isEmpty()) {
            return target;
        }
    }
    if (!isSameOrigin(target, _manifestUri)) {
        throw Error(
            QStringLiteral("update artifact origin %1 is not the manifest origin — refusing")
                .arg(originOf(target)));
    }
    return parsed.scheme().isEmpty() ? target : parsed;
}

QUrl UpdateService::manifestUriFor(const QUrl &endpoint) {
    QUrl uri;
    uri.setScheme(endpoint.scheme().toLower() == QLatin1String("ws") ? QStringLiteral("http")
                                                                     : QStringLiteral("https"));
    uri.setHost(endpoint.host());
    if (endpoint.port() != -1) {
        uri.setPort(endpoint.port());
    }
    uri.setPath(QStringLiteral("/version.json"));
    return uri;
}

QString UpdateService::decodeBody(const QByteArray &body, const QByteArray &contentType) {
    const QList<QByteArray> parts = contentType.split(';');
    const QByteArray mime = parts.value(0).trimmed().toLower();
    std::optional<QByteArray> charset;
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts.at(i).trimmed();
        const qsizetype eq = parameter.indexOf('=');
        if (eq < 0 || parameter.left(eq).trimmed().toLower() != "charset") {
            continue;
        }
        QByteArray value = parameter.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        charset = value;
        break;
    }
    if (charset) {
        QStringDecoder decoder(charset->constData());
        if (decoder.isValid()) {
            return decoder.decode(body);
        }
    } else if (mime == "application/json") {
        return QString::fromUtf8(body);
    }
    return QString::fromLatin1(body);
}

} // namespace dovrel
