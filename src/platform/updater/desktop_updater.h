#pragma once

#include "core/update/update_info.h"
#include "platform/updater/platform_updater.h"

#include <QStringList>
#include <functional>
#include <optional>

namespace dovrel {

/// The desktop updater. Windows: downloads the installer into a new private directory
/// in the temporary directory, starts it silently and ends the program. Linux: downloads
/// the package into a new private directory in the user's cache directory and opens it
/// with the desktop's package installer, which asks the user to confirm; the program
/// keeps running.
class DesktopUpdater final : public PlatformUpdater {
public:
    /// What the updater does to the world, replaceable in tests.
    struct Hooks {
        /// Starts a program with arguments (no shell, environment inherited) and
        /// completes once it runs; throws when it cannot be started.
        std::function<QCoro::Task<>(QString program, QStringList arguments)> startProcess;
        /// Ends the program with a status.
        std::function<void(int status)> exit;
        std::function<QString()> temporaryDirectory;
        std::function<QString()> cacheDirectory;
        /// Downloads and verifies size and digest into a new directory inside the given
        /// one; yields the file's path.
        std::function<QCoro::Task<QString>(QUrl artifact, QString parentDirectory, QString fileName,
                                           QString expectedSha256, ProgressCallback progress,
                                           qint64 expectedSize)>
            download;
        /// Which hand-over update() performs: the running platform's by default.
        std::optional<UpdatePlatform> platform;
    };

    static inline const QString windowsInstallerName = QStringLiteral("Dovrel-Setup.exe");
    static inline const QString linuxPackageName = QStringLiteral("dovrel-update.deb");
    static inline const QStringList windowsInstallerSwitches = {
        QStringLiteral("/SILENT"), QStringLiteral("/CLOSEAPPLICATIONS"),
        QStringLiteral("/NORESTART")};

    /// The real process start, program exit, directories and download.
    [[nodiscard]] static Hooks systemHooks();

    explicit DesktopUpdater(Hooks hooks = systemHooks());

    QCoro::Task<> update(QUrl artifact, ProgressCallback progress,
                         ExpectedArtifact expected) override;

    /// Downloads and verifies the installer as Dovrel-Setup.exe in a new directory
    /// inside the temporary directory, starts it with /SILENT /CLOSEAPPLICATIONS
    /// /NORESTART and ends the program with status 0. A failed start leaves the
    /// verified file and the program running.
    [[nodiscard]] QCoro::Task<> _updateWindows(QUrl artifact, ExpectedArtifact expected,
                                               QString temporaryDirectory,
                                               ProgressCallback progress);
    /// Downloads and verifies the package into a new directory inside the cache
    /// directory and opens it with xdg-open.
    [[nodiscard]] QCoro::Task<> _updateLinux(QUrl artifact, ExpectedArtifact expected,
                                             QString cacheDirectory, ProgressCallback progress);

private:
    /// The download and every check of it; yields the verified file's path.
    [[nodiscard]] QCoro::Task<QString> _downloadVerified(QUrl artifact, ExpectedArtifact expected,
                                                         QString parentDirectory, QString fileName,
                                                         ProgressCallback progress);

    Hooks _hooks;
};

} // namespace dovrel
