#include "platform/updater/desktop_updater.h"

#include "core/models/errors.h"
#include "core/update/update_service.h"

#include <QCoreApplication>
#include <QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QStandardPaths>

namespace dovrel {

namespace {

QCoro::Task<> startProcess(QString program, QStringList arguments) {
    // Parentless and released only once the process has ended: destroying a running
    // QProcess would kill the installer, and the program may be on its way out.
    auto *process = new QProcess;
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->start();
    // Until the process runs or has failed to start; it may end at once after that.
    while (process->state() == QProcess::Starting) {
        co_await qCoro(process, &QProcess::stateChanged);
    }
    const bool started = process->error() != QProcess::FailedToStart;
    if (!started) {
        const QString reason = process->errorString();
        process->deleteLater();
        throw Error(QStringLiteral("cannot start %1: %2").arg(program, reason));
    }
}

void exitProgram(int status) {
    // Leaves through the event loop rather than on the spot, so that the preferences
    // written in this run reach the disk before the installer replaces the program.
    QCoreApplication::exit(status);
}

} // namespace

DesktopUpdater::Hooks DesktopUpdater::systemHooks() {
    Hooks hooks;
    hooks.startProcess = startProcess;
    hooks.exit = exitProgram;
    hooks.temporaryDirectory = [] {
        return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
    };
    hooks.cacheDirectory = [] {
        return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    };
    hooks.download = downloadToNewDirectory;
    hooks.platform = currentUpdatePlatform();
    return hooks;
}

DesktopUpdater::DesktopUpdater(Hooks hooks)
    : _hooks(std::move(hooks)) {}

QCoro::Task<> DesktopUpdater::update(QUrl artifact, ProgressCallback progress,
                                     ExpectedArtifact expected) {
    if (_hooks.platform == UpdatePlatform::Windows) {
        QCoro::Task<> onWindows = _updateWindows(std::move(artifact), std::move(expected),
                                                 _hooks.temporaryDirectory(), std::move(progress));
        co_await std::move(onWindows);
    } else if (_hooks.platform == UpdatePlatform::Linux) {
        QCoro::Task<> onLinux = _updateLinux(std::move(artifact), std::move(expected),
                                             _hooks.cacheDirectory(), std::move(progress));
        co_await std::move(onLinux);
    } else {
        throw Error(QStringLiteral("In-app update unavailable on this platform"));
    }
}

QCoro::Task<QString> DesktopUpdater::_downloadVerified(QUrl artifact, ExpectedArtifact expected,
                                                       QString parentDirectory, QString fileName,
                                                       ProgressCallback progress) {
    // Every check is made before a request: a release without them is never fetched.
    if (expected.size < 0) {
        throw UpdateRefused(QStringLiteral("no size for the package"));
    }
    if (!expected.signatureUri.isValid() || expected.keys.isEmpty()) {
        throw UpdateRefused(QStringLiteral("unsigned package"));
    }
    // The signature first: an unsigned package is never fetched.
    QNetworkAccessManager http;
    QCoro::Task<QByteArray> fetchSignature = fetchReleaseSignature(expected.signatureUri, &http);
    const QByteArray signature = co_await std::move(fetchSignature);
    QCoro::Task<QString> download =
        _hooks.download(std::move(artifact), parentDirectory, fileName, expected.sha256,
                        std::move(progress), expected.size);
    const QString path = co_await std::move(download);
    try {
        verifyArtifactSignature(path, signature, expected.keys);
    } catch (...) {
        // Neither the refused file nor the directory made for it stays.
        QDir(QFileInfo(path).absolutePath()).removeRecursively();
        throw;
    }
    co_return path;
}

QCoro::Task<> DesktopUpdater::_updateWindows(QUrl artifact, ExpectedArtifact expected,
                                             QString temporaryDirectory,
                                             ProgressCallback progress) {
    QCoro::Task<QString> download =
        _downloadVerified(std::move(artifact), std::move(expected), temporaryDirectory,
                          windowsInstallerName, std::move(progress));
    const QString downloaded = co_await std::move(download);
    const QString target = QDir::toNativeSeparators(downloaded);
    QCoro::Task<> start = _hooks.startProcess(target, windowsInstallerSwitches);
    co_await std::move(start);
    _hooks.exit(0);
}

QCoro::Task<> DesktopUpdater::_updateLinux(QUrl artifact, ExpectedArtifact expected,
                                           QString cacheDirectory, ProgressCallback progress) {
    QCoro::Task<QString> download =
        _downloadVerified(std::move(artifact), std::move(expected), cacheDirectory,
                          linuxPackageName, std::move(progress));
    const QString target = co_await std::move(download);
    // The path is one argument of its own: nothing in it reaches a shell.
    QStringList arguments;
    arguments.append(target);
    QCoro::Task<> start = _hooks.startProcess(QStringLiteral("xdg-open"), std::move(arguments));
    co_await std::move(start);
}

} // namespace dovrel
