#include "cli/cli.h"
#include "platform/clipboard_backend.h"
#include "platform/core_dumps.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace {

QCoro::Task<> runAndExit(QStringList arguments) {
    const int status = co_await dovrel::cli::run(std::move(arguments));
    QCoreApplication::exit(status);
}

/// The daemon reads and writes the display's clipboard, which needs a GUI application
/// (and a display); every other command runs without one.
bool needsDisplay(int argc, char *argv[]) {
    if (argc < 2 || qstrcmp(argv[1], "daemon") != 0) {
        return false;
    }
    for (int i = 2; i < argc; ++i) {
        if (qstrcmp(argv[i], "--help") == 0 || qstrcmp(argv[i], "-h") == 0) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    // Before anything can read the group key.
    if (!dovrel::disableCoreDumps()) {
        std::fputs("dovrel-cli: warning: core dumps could not be disabled.\n", stderr);
    }
    std::unique_ptr<QCoreApplication> app;
    if (needsDisplay(argc, argv)) {
        if (qEnvironmentVariableIsEmpty("DISPLAY") &&
            qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
            qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            std::fputs(
                "dovrel-cli: the daemon syncs a display's clipboard, and there is no display "
                "(DISPLAY or WAYLAND_DISPLAY).\n",
                stderr);
            return 1;
        }
        // The same display platform as the application, for the same clipboard watcher.
        dovrel::chooseDisplayPlatform();
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName(QStringLiteral("dovrel-cli"));
    // Started from the event loop, so that exit() always finds a loop to end.
    QTimer::singleShot(0, [] { runAndExit(QCoreApplication::arguments()); });
    return QCoreApplication::exec();
}
