#include "cli/cli.h"

#include <QCoreApplication>
#include <QTimer>

namespace {

QCoro::Task<> runAndExit(QStringList arguments) {
    const int status = co_await dovrel::cli::run(std::move(arguments));
    QCoreApplication::exit(status);
}

} // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dovrel-cli"));
    // Started from the event loop, so that exit() always finds a loop to end.
    QTimer::singleShot(0, [] { runAndExit(QCoreApplication::arguments()); });
    return QCoreApplication::exec();
}
