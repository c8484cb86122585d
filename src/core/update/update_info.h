#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace dovrel {

/// Compares two version texts as dotted numbers: -1 when a is older, 0 when equal, 1 when
/// a is newer. Only the first three pieces before any "+" count; a piece that is not a
/// number counts as 0.
[[nodiscard]] int compareSemver(const QString &a, const QString &b);

/// The platforms a release may carry an installer for.
enum class UpdatePlatform { Android, MacOs, Windows, Linux };

/// The platform this program was built for, when it updates itself in-app.
[[nodiscard]] std::optional<UpdatePlatform> currentUpdatePlatform();

/// One release as the update manifest describes it. Immutable; built only by fromJson.
class UpdateInfo {
public:
    /// Builds the record from the decoded manifest. Throws TypeError when `version` is
    /// missing or any known member has the wrong JSON type, FormatError when `expires` is
    /// not an RFC 3339 time or a size is not a whole number of bytes; no partial record
    /// is made.
    [[nodiscard]] static UpdateInfo fromJson(const QJsonObject &json);

    const QString &version() const { return _version; }
    qint64 build() const { return _build; }
    const QStringList &features() const { return _features; }
    const QStringList &improvements() const { return _improvements; }
    const QStringList &fixes() const { return _fixes; }
    const std::optional<QString> &androidUrl() const { return _androidUrl; }
    const std::optional<QString> &macosUrl() const { return _macosUrl; }
    const std::optional<QString> &windowsUrl() const { return _windowsUrl; }
    const std::optional<QString> &linuxUrl() const { return _linuxUrl; }
    const std::optional<QString> &androidSha256() const { return _androidSha256; }
    const std::optional<QString> &macosSha256() const { return _macosSha256; }
    const std::optional<QString> &windowsSha256() const { return _windowsSha256; }
    const std::optional<QString> &linuxSha256() const { return _linuxSha256; }
    /// When the manifest stops being valid: a manifest is signed once, so without an
    /// end a captured one could be replayed for ever. Invalid when the manifest names none.
    const QDateTime &expires() const { return _expires; }

    /// The artifact reference and expected digest for a platform.
    const std::optional<QString> &urlFor(UpdatePlatform platform) const;
    const std::optional<QString> &sha256For(UpdatePlatform platform) const;
    /// The artifact's size in bytes for a platform, as `size` → platform names it.
    const std::optional<qint64> &sizeFor(UpdatePlatform platform) const;

    /// A release without new features is a bug-fix release.
    bool isBugUpdate() const { return _features.isEmpty(); }
    /// Whether this release is newer than the running version and build: the versions
    /// decide, and only on equal versions the build numbers.
    [[nodiscard]] bool isNewerThan(const QString &version, qint64 build) const;
    /// "version+build": what a dismissal remembers.
    QString dismissalKey() const;

    bool operator==(const UpdateInfo &) const = default;

private:
    UpdateInfo() = default;

    QString _version;
    qint64 _build = 0;
    QStringList _features;
    QStringList _improvements;
    QStringList _fixes;
    std::optional<QString> _androidUrl;
    std::optional<QString> _macosUrl;
    std::optional<QString> _windowsUrl;
    std::optional<QString> _linuxUrl;
    std::optional<QString> _androidSha256;
    std::optional<QString> _macosSha256;
    std::optional<QString> _windowsSha256;
    std::optional<QString> _linuxSha256;
    std::optional<qint64> _androidSize;
    std::optional<qint64> _macosSize;
    std::optional<qint64> _windowsSize;
    std::optional<qint64> _linuxSize;
    QDateTime _expires;
};

} // namespace dovrel
