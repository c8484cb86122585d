#pragma once

#include "core/state/preferences.h"
#include "core/update/update_info.h"
#include "core/update/update_service.h"
#include "platform/updater/platform_updater.h"

#include <QCoroTask>
#include <QNetworkAccessManager>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <QtQmlIntegration/qqmlintegration.h>
#include <functional>
#include <memory>
#include <optional>

namespace dovrel {

/// A release as the screens read it; `valid` is false for "no release".
class UpdateRelease {
    Q_GADGET
    QML_VALUE_TYPE(updateRelease)
    Q_PROPERTY(bool valid READ valid)
    Q_PROPERTY(QString version READ version)
    Q_PROPERTY(qint64 build READ build)
    Q_PROPERTY(QStringList features READ features)
    Q_PROPERTY(QStringList improvements READ improvements)
    Q_PROPERTY(QStringList fixes READ fixes)
    Q_PROPERTY(bool isBugUpdate READ isBugUpdate)
    Q_PROPERTY(QString title READ title)

public:
    UpdateRelease() = default;
    explicit UpdateRelease(UpdateInfo info)
        : _info(std::move(info)) {}

    const std::optional<UpdateInfo> &info() const { return _info; }
    bool valid() const { return _info.has_value(); }
    QString version() const { return _info ? _info->version() : QString(); }
    qint64 build() const { return _info ? _info->build() : 0; }
    QStringList features() const { return _info ? _info->features() : QStringList(); }
    QStringList improvements() const { return _info ? _info->improvements() : QStringList(); }
    QStringList fixes() const { return _info ? _info->fixes() : QStringList(); }
    bool isBugUpdate() const { return _info && _info->isBugUpdate(); }
    /// The update sheet's title.
    QString title() const;

    bool operator==(const UpdateRelease &) const = default;

private:
    std::optional<UpdateInfo> _info;
};

/// The one place the interface asks about updates: the release offered to the user,
/// the start-up and manual checks, the dismissal, and the install.
class UpdateController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The program has one update controller")
    Q_PROPERTY(dovrel::UpdateRelease available READ available NOTIFY availableChanged)

public:
    static inline const QString unavailableMessage =
        QStringLiteral("In-app update unavailable on this platform");
    static inline const QString missingHashMessage =
        QStringLiteral("Update manifest is missing its integrity hash — refusing to install. "
                       "Use the download page instead.");

    using PlatformUpdaterFactory = std::function<std::unique_ptr<PlatformUpdater>()>;

    /// Everything but `network` and `platform` is required: a controller made without
    /// it throws.
    struct Dependencies {
        /// Where the dismissal is kept.
        std::shared_ptr<Preferences> preferences;
        /// The relay endpoint the manifest is served next to.
        QUrl relayEndpoint;
        /// The HTTP client of every check, held for the life of the program; one of the
        /// controller's own when not given.
        QNetworkAccessManager *network = nullptr;
        PlatformUpdaterFactory platformUpdater;
        CurrentVersionProvider currentVersion;
        /// Which of the manifest's artifacts this build installs; none: this platform
        /// has no in-app update.
        std::optional<UpdatePlatform> platform;
        /// The keys every manifest and package must be signed with.
        QList<MinisignPublicKey> releaseKeys;
        /// The time a manifest's expiry is judged against.
        UpdateClock now = &QDateTime::currentDateTimeUtc;

        /// The program's own: built-in relay endpoint, the running platform's updater
        /// and artifact, the version of this build, the compiled-in release keys. The
        /// preferences are the caller's.
        static Dependencies standard();
    };

    explicit UpdateController(Dependencies dependencies, QObject *parent = nullptr);

    /// The program's one controller, `updater`: made on first use with the dependencies
    /// given to setUpdaterDependencies, and never released. Throws when it was never
    /// given any.
    static UpdateController &updater();
    /// Sets what `updater` is made with; only before its first use (returns false after).
    static bool setUpdaterDependencies(Dependencies dependencies);

    /// This build's version text and build number.
    static CurrentVersion _currentVersion();
    /// The manifest next to the relay endpoint.
    static QUrl _manifestUri(const QUrl &relayEndpoint);

    UpdateService &service() { return _service; }
    const std::optional<UpdateInfo> &availableInfo() const { return _available; }
    UpdateRelease available() const;

    /// The start-up check: offers a newer release unless it is the dismissed one. Never
    /// fails; started without waiting.
    QCoro::Task<> checkOnStartup();
    /// The manual check: offers any newer release, dismissed or not.
    [[nodiscard]] QCoro::Task<CheckResult> checkNow();
    /// Remembers the offered release as dismissed and stops offering it. A store that
    /// fails leaves the release offered.
    Q_INVOKABLE void dismiss();
    /// The URI to download the release's artifact for this platform from; none when it
    /// has none. Throws when the reference leaves the manifest's origin.
    [[nodiscard]] std::optional<QUrl> artifactUrl(const UpdateInfo &release) const;
    /// Fetches the artifact's signature, then downloads the artifact, checks its size,
    /// digest and signature and hands it over. On Windows the program ends inside;
    /// otherwise it completes once the desktop has the package.
    [[nodiscard]] QCoro::Task<> runUpdate(UpdateInfo release, ProgressCallback progress);

Q_SIGNALS:
    void availableChanged();

private:
    void _setAvailable(std::optional<UpdateInfo> release);

    std::shared_ptr<Preferences> _preferences;
    std::unique_ptr<QNetworkAccessManager> _ownNetwork;
    UpdateService _service;
    PlatformUpdaterFactory _platformUpdater;
    std::optional<UpdatePlatform> _platform;
    std::optional<UpdateInfo> _available;
};

} // namespace dovrel
