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

/// What a body may hold while it arrives: the reply is never allowed to buffer more than
/// the cap, and a body that passes it ends the transfer.
class CappedBody {
public:
    explicit CappedBody(qint64 cap)
        : _cap(cap) {}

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
        if (announced.isValid() && announced.toLongLong() > _cap) {
            _stop(reply);
            return;
        }
        _bytes += reply.read(_cap + 1 - _bytes.size());
        if (_bytes.size() > _cap) {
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

    qint64 _cap;
    QByteArray _bytes;
    bool _overCap = false;
};

/// A body fetched whole, with the type its server gave it.
struct Fetched {
    QByteArray bytes;
    QByteArray contentType;
    int status = 0;
};

/// One GET of a small document, at most `cap` bytes. Statuses other than 200 are the
/// caller's to judge; every other failure throws.
QCoro::Task<Fetched> fetchCapped(QUrl uri, QNetworkAccessManager *client, qint64 cap,
                                 QString what) {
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
    reply->setReadBufferSize(cap);
    CappedBody body(cap);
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
        throw FormatError(QStringLiteral("%1 %2 is larger than %3 bytes — refusing")
                              .arg(what, uri.toDisplayString(QUrl::RemoveUserInfo))
                              .arg(cap));
    }
    if (isTransportFailure(*reply)) {
        throw networkErrorOf(*reply);
    }
    const int status = httpStatus(*reply);
    if (status == 200 && reply->error() != QNetworkReply::NoError) {
        throw networkErrorOf(*reply);
    }
    co_return Fetched{body.bytes(), reply->rawHeader("Content-Type"), status};
}

} // namespace

QUrl releaseSignatureUri(const QUrl &resource) {
    QUrl uri = resource;
    uri.setPath(resource.path() + QStringLiteral(".minisig"));
    uri.setQuery(QString());
    uri.setFragment(QString());
    return uri;
}

QCoro::Task<QByteArray> fetchReleaseSignature(QUrl uri, QNetworkAccessManager *client) {
    QCoro::Task<Fetched> fetch =
        fetchCapped(uri, client, signatureSizeCap, QStringLiteral("update signature"));
    const Fetched fetched = co_await std::move(fetch);
    if (fetched.status == 404 || fetched.status == 410) {
        throw UpdateRefused(QStringLiteral("unsigned (no %1)").arg(uri.fileName()));
    }
    if (fetched.status != 200) {
        throw HttpError(QStringLiteral("update signature %1 returned HTTP %2")
                            .arg(uri.toDisplayString(QUrl::RemoveUserInfo))
                            .arg(fetched.status),
                        fetched.status, uri);
    }
    co_return fetched.bytes;
}

namespace {

/// A release as "version+build" and back: what the highest accepted one is kept as.
struct ReleaseMark {
    QString version;
    qint64 build = 0;

    static std::optional<ReleaseMark> parse(const std::optional<QString> &text) {
        if (!text || text->isEmpty()) {
            return std::nullopt;
        }
        const qsizetype plus = text->lastIndexOf(QLatin1Char('+'));
        if (plus < 0) {
            return ReleaseMark{*text, 0};
        }
        return ReleaseMark{text->left(plus), text->mid(plus + 1).toLongLong()};
    }

    /// The release order of UpdateInfo::isNewerThan: the versions, then the builds.
    bool isNewerThan(const UpdateInfo &release) const {
        const int c = compareSemver(version, release.version());
        return c == 0 ? build > release.build() : c == 1;
    }
};

void checkExpiry(const UpdateInfo &info, const UpdateClock &now) {
    if (!info.expires().isValid()) {
        throw UpdateRefused(QStringLiteral("no expiry in the manifest"));
    }
    if (now() >= info.expires()) {
        throw UpdateRefused(QStringLiteral("expired manifest"));
    }
}

QCoro::Task<std::optional<UpdateInfo>> fetchManifest(QUrl uri, QNetworkAccessManager *client,
                                                     CurrentVersionProvider currentVersion,
                                                     std::shared_ptr<Preferences> preferences,
                                                     ReleaseTrust trust) {
    QCoro::Task<Fetched> fetch =
        fetchCapped(uri, client, manifestSizeCap, QStringLiteral("update manifest"));
    const Fetched manifest = co_await std::move(fetch);
    if (manifest.status != 200) {
        throw HttpError(QStringLiteral("update manifest %1 returned HTTP %2")
                            .arg(uri.toDisplayString(QUrl::RemoveUserInfo))
                            .arg(manifest.status),
                        manifest.status, uri);
    }
    // Nothing of the manifest is read before its signature checks out: parsers are where
    // outside bytes do harm, and every byte a release says must be the signer's.
    QCoro::Task<QByteArray> fetchSignature =
        fetchReleaseSignature(releaseSignatureUri(uri), client);
    const QByteArray signature = co_await std::move(fetchSignature);
    const VerifiedSignature verified = verifyMinisign(manifest.bytes, signature, trust.keys);
    if (verified.verdict != SignatureVerdict::Valid) {
        throw UpdateRefused(QStringLiteral("manifest signature: ") + describe(verified.verdict));
    }

    const QString text = UpdateService::decodeBody(manifest.bytes, manifest.contentType);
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
    // A signed manifest lives for ever unless it ends: without the expiry a captured one
    // could be served again long after a fixed release replaced it.
    checkExpiry(info, trust.now);
    if (trust.platform && info.urlFor(*trust.platform)) {
        if (!info.sizeFor(*trust.platform)) {
            throw UpdateRefused(QStringLiteral("no size for this platform's package"));
        }
        const std::optional<QString> &digest = info.sha256For(*trust.platform);
        if (!digest || digest->trimmed().isEmpty()) {
            throw UpdateRefused(QStringLiteral("no SHA-256 for this platform's package"));
        }
    }

    const CurrentVersion current = currentVersion();
    if (!info.isNewerThan(current.version, current.build)) {
        co_return std::nullopt;
    }
    // A replayed older release, still newer than what runs (an update that was offered
    // but not installed), is a downgrade. The same release again is not: it is offered
    // until it is installed, so "newer than or equal to" the highest accepted passes.
    const std::optional<ReleaseMark> highest =
        ReleaseMark::parse(preferences->getString(UpdateService::highestAcceptedKey));
    if (highest && highest->isNewerThan(info)) {
        throw UpdateRefused(QStringLiteral("downgrade (older than a release accepted before)"));
    }
    // Kept the moment a verified release becomes an offer, before anyone sees it: from
    // then on an older manifest, however well signed, cannot take its place. Waiting for
    // the install would leave the window open while the person has not pressed the
    // button, and a dismissed release still proves the older ones were superseded.
    if (!highest || info.isNewerThan(highest->version, highest->build)) {
        preferences->setString(UpdateService::highestAcceptedKey, info.dismissalKey());
    }
    co_return info;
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
                             QNetworkAccessManager &http, std::shared_ptr<Preferences> preferences,
                             ReleaseTrust trust)
    : _manifestUri(std::move(manifestUri))
    , _currentVersion(std::move(currentVersion))
    , _http(&http)
    , _preferences(std::move(preferences))
    , _trust(std::move(trust)) {
    if (_trust.keys.isEmpty()) {
        throw ArgumentError(QStringLiteral("The update check needs at least one release key"));
    }
    if (!_trust.now) {
        throw ArgumentError(QStringLiteral("The update check needs a clock"));
    }
}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::checkOrThrow() const {
    // Everything the check needs is copied into it, so it does not depend on this
    // service while it waits.
    return fetchManifest(_manifestUri, _http.get(), _currentVersion, _preferences, _trust);
}

void UpdateService::checkNotExpired(const UpdateInfo &release) const {
    checkExpiry(release, _trust.now);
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
