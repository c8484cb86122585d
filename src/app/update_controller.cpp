/*
 * Builds and runs the program's update controller. Its dependencies are checked, then feed an
 * UpdateService that fetches and trusts manifests, while the controller keeps the one release
 * currently offered and emits availableChanged whenever that changes. The process-wide instance is
 * made lazily from dependencies stored earlier by setUpdaterDependencies, and once its making has
 * started no new dependencies are taken. The start-up and manual checks both go through the
 * service but differ in how they treat failures and dismissals. runUpdate resolves this platform's
 * artifact, digest and size, rejects an expired offer, and hands the download to a freshly made
 * platform updater.
 */
#include "app/update_controller.h"

#include "core/models/errors.h"
#include "dovrel/config.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QPointer>

namespace dovrel {

namespace {

// Holds the dependencies between setUpdaterDependencies and the first call of updater. It is a
// function-local static, so it exists whichever of the two runs first.
std::optional<UpdateController::Dependencies> &pendingDependencies() {
    static std::optional<UpdateController::Dependencies> dependencies;
    return dependencies;
}

// Set as soon as updater starts making the instance, even when that attempt then throws. From then
// on setUpdaterDependencies refuses, so a failed first use stays failed.
bool &updaterMade() {
    static bool made = false;
    return made;
}

/// A controller made without what it needs would quietly offer nothing or install
/// nothing; that is a fault of whoever made it, said at once.
UpdateController::Dependencies checked(UpdateController::Dependencies dependencies) {
    // Every missing piece is collected before throwing, so one message names them all, for example
    // "The update controller needs its preferences, clock".
    QStringList missing;
    if (!dependencies.preferences) {
        missing << QStringLiteral("preferences");
    }
    // A URL that parses but is empty counts as missing too.
    if (!dependencies.relayEndpoint.isValid() || dependencies.relayEndpoint.isEmpty()) {
        missing << QStringLiteral("relay endpoint");
    }
    if (!dependencies.platformUpdater) {
        missing << QStringLiteral("platform updater");
    }
    if (!dependencies.currentVersion) {
        missing << QStringLiteral("current version");
    }
    if (dependencies.releaseKeys.isEmpty()) {
        missing << QStringLiteral("release keys");
    }
    // The clock has a default in Dependencies, so this fires only when a caller cleared it.
    if (!dependencies.now) {
        missing << QStringLiteral("clock");
    }
    if (!missing.isEmpty()) {
        throw ArgumentError(QStringLiteral("The update controller needs its %1")
                                .arg(missing.join(QStringLiteral(", "))));
    }
    return dependencies;
}

// Returns the given manager when there is one. Otherwise it makes one and stores it in own, which
// is the controller's _ownNetwork. That member is declared before _service, so it is already
// constructed when this assigns it, and it is destroyed after the service that uses it.
QNetworkAccessManager &networkOf(const UpdateController::Dependencies &dependencies,
                                 std::unique_ptr<QNetworkAccessManager> &own) {
    if (dependencies.network) {
        return *dependencies.network;
    }
    own = std::make_unique<QNetworkAccessManager>();
    return *own;
}

} // namespace

// With no release the title is empty. A bug-fix release gets a fixed title, and any other release
// gets "New in " followed by its version text.
QString UpdateRelease::title() const {
    if (!_info) {
        return {};
    }
    return _info->isBugUpdate() ? QStringLiteral("Bug fixes & improvements")
                                : QStringLiteral("New in ") + _info->version();
}

// Leaves the preferences empty and the network unset, so checked rejects the result until the
// caller supplies preferences. The platform may come back as none, which turns off in-app install.
UpdateController::Dependencies UpdateController::Dependencies::standard() {
    Dependencies dependencies;
    dependencies.relayEndpoint = QUrl(QString::fromUtf8(config::defaultRelayUrl));
    dependencies.platformUpdater = [] { return PlatformUpdater::forCurrent(); };
    dependencies.currentVersion = &UpdateController::_currentVersion;
    dependencies.platform = currentUpdatePlatform();
    dependencies.releaseKeys = dovrel::releaseKeys();
    return dependencies;
}

// The assignment inside the first initializer runs checked before any other member is built, and
// every later initializer reads the checked copy. This works only because _preferences is the
// first member declared.
UpdateController::UpdateController(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , _preferences((dependencies = checked(std::move(dependencies))).preferences)
    , _service(_manifestUri(dependencies.relayEndpoint), dependencies.currentVersion,
               networkOf(dependencies, _ownNetwork), _preferences,
               ReleaseTrust{dependencies.releaseKeys, dependencies.now, dependencies.platform})
    , _platformUpdater(std::move(dependencies.platformUpdater))
    , _platform(dependencies.platform) {}

// The lambda runs once, on the first call that completes. If it throws, the next call runs it
// again, finds no dependencies and throws again, because updaterMade already blocks new ones.
UpdateController &UpdateController::updater() {
    static UpdateController *const instance = [] {
        updaterMade() = true;
        if (!pendingDependencies()) {
            throw Error(QStringLiteral("The program's update controller was used before it "
                                       "was given its dependencies"));
        }
        Dependencies dependencies = std::move(*pendingDependencies());
        pendingDependencies().reset();
        // Never released: checks and an install may still run while the program ends.
        return new UpdateController(std::move(dependencies));
    }();
    return *instance;
}

// Before the instance's first use, a later call replaces an earlier one. After that use, whether
// it succeeded or not, calls return false and keep nothing.
bool UpdateController::setUpdaterDependencies(Dependencies dependencies) {
    if (updaterMade()) {
        return false;
    }
    pendingDependencies() = std::move(dependencies);
    return true;
}

CurrentVersion UpdateController::_currentVersion() {
    return {config::buildNumber, QString::fromUtf8(config::version)};
}

QUrl UpdateController::_manifestUri(const QUrl &relayEndpoint) {
    return UpdateService::manifestUriFor(relayEndpoint);
}

// Wraps the offer for QML. With nothing offered it gives an UpdateRelease whose valid is false.
UpdateRelease UpdateController::available() const {
    return _available ? UpdateRelease(*_available) : UpdateRelease();
}

// self tells whether the controller still exists once the check resumes. An empty release means
// the service reported nothing to offer.
QCoro::Task<> UpdateController::checkOnStartup() {
    QPointer<UpdateController> self(this);
    QCoro::Task<std::optional<UpdateInfo>> check = _service.check();
    const std::optional<UpdateInfo> release = co_await std::move(check);
    if (!self || !release) {
        co_return;
    }
    // A failing read of the dismissal is only logged and the release is then not offered, so the
    // start-up check never throws from here.
    try {
        if (!_service.isDismissed(release->dismissalKey())) {
            _setAvailable(release);
        }
    } catch (const std::exception &error) {
        qDebug().noquote() << "Dovrel: update dismissal could not be read:" << error.what();
    }
}

// Unlike the start-up check, this uses checkOrThrow and ignores dismissal, so a dismissed release
// is offered again. The result is still returned when the controller is gone before the check
// ends, but only a live controller records the offer.
QCoro::Task<CheckResult> UpdateController::checkNow() {
    QPointer<UpdateController> self(this);
    std::optional<UpdateInfo> release;
    try {
        QCoro::Task<std::optional<UpdateInfo>> check = _service.checkOrThrow();
        release = co_await std::move(check);
    } catch (const std::exception &error) {
        // The page says only "Couldn't check for updates."; the reason goes to the log,
        // at a level that is shown where debug output is hidden by default.
        qWarning().noquote() << "Dovrel: update check failed:" << error.what();
        co_return CheckResult::failed;
    }
    if (!release) {
        co_return CheckResult::upToDate;
    }
    if (self) {
        _setAvailable(std::move(release));
    }
    co_return CheckResult::updateAvailable;
}

// The offer is cleared only after the dismissal is stored. With nothing offered, it only calls
// _setAvailable with none, which changes nothing.
void UpdateController::dismiss() {
    if (_available) {
        try {
            _service.dismiss(_available->dismissalKey());
        } catch (const std::exception &error) {
            qDebug().noquote() << "Dovrel: update dismissal could not be stored:" << error.what();
            return;
        }
    }
    _setAvailable(std::nullopt);
}

// Gives none when there is no platform or the release has no reference for it. Otherwise the
// service turns the reference into a URI.
std::optional<QUrl> UpdateController::artifactUrl(const UpdateInfo &release) const {
    if (!_platform) {
        return std::nullopt;
    }
    const std::optional<QString> &reference = release.urlFor(*_platform);
    if (!reference) {
        return std::nullopt;
    }
    return _service.artifactUri(*reference);
}

// The platform updater is made before any check, so a failing factory surfaces first. Each refusal
// below throws before anything is downloaded: no artifact URI, a missing or empty digest, or no
// size.
QCoro::Task<> UpdateController::runUpdate(UpdateInfo release, ProgressCallback progress) {
    std::unique_ptr<PlatformUpdater> platformUpdater = _platformUpdater();
    const std::optional<QUrl> uri = artifactUrl(release);
    if (!uri) {
        throw Error(unavailableMessage);
    }
    const std::optional<QString> digest =
        _platform ? release.sha256For(*_platform) : std::optional<QString>();
    if (!digest || digest->isEmpty()) {
        throw Error(missingHashMessage);
    }
    // _platform is set here, because artifactUrl returns a URI only when it is.
    const std::optional<qint64> size = release.sizeFor(*_platform);
    if (!size) {
        throw UpdateRefused(QStringLiteral("no size for this platform's package"));
    }
    // The offer may have sat on the screen past the manifest's end.
    _service.checkNotExpired(release);
    // The signature URI is derived from the artifact URI, and the package is checked against the
    // same keys the service trusts manifests with.
    ExpectedArtifact expected{*digest, *size, releaseSignatureUri(*uri), _service.trust().keys};
    QCoro::Task<> handOver =
        platformUpdater->update(*uri, std::move(progress), std::move(expected));
    co_await std::move(handOver);
}

// An equal release emits nothing, so repeated checks that find the same release leave bindings
// undisturbed.
void UpdateController::_setAvailable(std::optional<UpdateInfo> release) {
    if (release == _available) {
        return;
    }
    _available = std::move(release);
    Q_EMIT availableChanged();
}

} // namespace dovrel
