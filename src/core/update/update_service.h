#pragma once

#include "core/models/errors.h"
#include "core/state/preferences.h"
#include "core/update/minisign.h"
#include "core/update/update_info.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace dovrel {

/// No manifest is larger: a few kilobytes of release notes are all it carries, and the
/// check must not let a server fill memory (64 KiB).
inline constexpr qint64 manifestSizeCap = 64 * 1024;

/// No signature file is larger: minisign's are a few hundred bytes (4 KiB).
inline constexpr qint64 signatureSizeCap = 4 * 1024;

/// What a manual check found.
enum class CheckResult { updateAvailable, upToDate, failed };

/// The running program's version text and build number.
struct CurrentVersion {
    qint64 build = 0;
    QString version;
};
using CurrentVersionProvider = std::function<CurrentVersion()>;
/// The time now, in UTC: when a manifest's expiry is judged.
using UpdateClock = std::function<QDateTime()>;

/// A manifest or artifact that failed one of the release checks: its signature, its
/// expiry, its size, or a downgrade. The message names the check, never the contents.
class UpdateRefused : public Error {
public:
    explicit UpdateRefused(const QString &check)
        : Error(QStringLiteral("update refused: ") + check) {}
};

/// Where the signature of a release file is: beside it, its path with ".minisig" appended.
[[nodiscard]] QUrl releaseSignatureUri(const QUrl &resource);

/// Fetches a signature file (at most signatureSizeCap bytes) over the same transport rules
/// as the manifest; throws UpdateRefused "unsigned (no NAME)" when the server has none.
[[nodiscard]] QCoro::Task<QByteArray> fetchReleaseSignature(QUrl signatureUri,
                                                            QNetworkAccessManager *client);

/// What the release checks are made against.
struct ReleaseTrust {
    /// The keys a release must be signed with (the compiled-in release keys).
    QList<MinisignPublicKey> keys;
    /// The time a manifest's expiry is compared with.
    UpdateClock now;
    /// Whose artifact must carry its size and digest: none for a build without in-app
    /// update.
    std::optional<UpdatePlatform> platform;
};

/// Fetches and judges the update manifest, remembers a dismissed release and keeps
/// artifact downloads on the manifest's origin.
class UpdateService {
public:
    static inline const QString dismissedKey = QStringLiteral("dovrel.update.dismissed");
    /// The highest release ("version+build") this device ever accepted as an offer.
    static inline const QString highestAcceptedKey =
        QStringLiteral("dovrel.update.highestAccepted");

    /// The HTTP client is shared and must outlive every check; it is never closed here.
    /// Throws ArgumentError when the trust has no key or no clock.
    UpdateService(QUrl manifestUri, CurrentVersionProvider currentVersion,
                  QNetworkAccessManager &http, std::shared_ptr<Preferences> preferences,
                  ReleaseTrust trust);

    const QUrl &manifestUri() const { return _manifestUri; }

    /// The release the manifest describes when it is newer than the running program,
    /// nothing when it is not. The manifest is read only once its signature (the file
    /// beside it, with ".minisig" appended) checks out against the release keys.
    /// Network errors, plain http to another computer, a redirect off the manifest's
    /// origin, a status other than 200, a body over manifestSizeCap, a body that is not a
    /// JSON object and a malformed manifest fail; so do, with UpdateRefused, a missing or
    /// failing signature, a manifest without expiry or past it, an artifact for this
    /// platform without size or digest, and a release older than one accepted before
    /// (a replayed old manifest). An accepted release is remembered as the highest.
    [[nodiscard]] QCoro::Task<std::optional<UpdateInfo>> checkOrThrow() const;
    /// checkOrThrow with every failure turned into nothing and a diagnostic line.
    [[nodiscard]] QCoro::Task<std::optional<UpdateInfo>> check() const;

    const ReleaseTrust &trust() const { return _trust; }
    /// UpdateRefused "expired" once the release's manifest has passed its expiry, or
    /// "no expiry" when it names none.
    void checkNotExpired(const UpdateInfo &release) const;

    /// Whether the stored dismissal key is exactly this one. Store errors propagate.
    [[nodiscard]] bool isDismissed(const QString &key) const;
    /// Stores the key as the one dismissed release, replacing any earlier one.
    void dismiss(const QString &key);

    /// The URI to download an artifact reference from: a relative reference resolved
    /// against the manifest, an absolute one only on the manifest's scheme, host and
    /// port. Throws Error otherwise.
    [[nodiscard]] QUrl artifactUri(const QString &reference) const;

    /// The manifest next to a relay endpoint: http for ws, https otherwise, the
    /// endpoint's host and explicit port, path /version.json.
    [[nodiscard]] static QUrl manifestUriFor(const QUrl &endpoint);
    /// A manifest body as text: UTF-8 for application/json without a charset, the named
    /// charset when it is known, ISO-8859-1 otherwise.
    [[nodiscard]] static QString decodeBody(const QByteArray &body, const QByteArray &contentType);

private:
    QUrl _manifestUri;
    CurrentVersionProvider _currentVersion;
    QPointer<QNetworkAccessManager> _http;
    std::shared_ptr<Preferences> _preferences;
    ReleaseTrust _trust;
};

} // namespace dovrel
