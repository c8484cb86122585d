#pragma once

#include "core/state/preferences.h"
#include "core/update/update_info.h"

#include <QCoroTask>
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

/// What a manual check found.
enum class CheckResult { updateAvailable, upToDate, failed };

/// The running program's version text and build number.
struct CurrentVersion {
    qint64 build = 0;
    QString version;
};
using CurrentVersionProvider = std::function<CurrentVersion()>;

/// Fetches and judges the update manifest, remembers a dismissed release and keeps
/// artifact downloads on the manifest's origin.
class UpdateService {
public:
    static inline const QString dismissedKey = QStringLiteral("dovrel.update.dismissed");

    /// The HTTP client is shared and must outlive every check; it is never closed here.
    UpdateService(QUrl manifestUri, CurrentVersionProvider currentVersion,
                  QNetworkAccessManager &http, std::shared_ptr<Preferences> preferences);

    const QUrl &manifestUri() const { return _manifestUri; }

    /// The release the manifest describes when it is newer than the running program,
    /// nothing when it is not. Network errors, plain http to another computer, a
    /// redirect off the manifest's origin, a status other than 200, a body over
    /// manifestSizeCap, a body that is not a JSON object and a malformed manifest fail.
    [[nodiscard]] QCoro::Task<std::optional<UpdateInfo>> checkOrThrow() const;
    /// checkOrThrow with every failure turned into nothing and a diagnostic line.
    [[nodiscard]] QCoro::Task<std::optional<UpdateInfo>> check() const;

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
};

} // namespace dovrel
