/*
 * Runs the clipboard sync daemon until SIGTERM or SIGINT arrives. runDaemon takes a per-user lock
 * file, installs a BackgroundSyncHandler through dovrelServiceCallback, and then drives it:
 * onStart once, onRepeatEvent from a timer, and onDestroy after a stop signal. The signal handler
 * writes to a socket pair, and a QSocketNotifier turns that write into a Qt signal in the event
 * loop. A local server on the beacon's name passes each newline-ended client message to the
 * handler's onReceiveData.
 */
#include "cli/daemon.h"

#include "cli/cli_error.h"
#include "cli/output.h"
#include "core/backend/sealed_clip_cache.h"
#include "dovrel/config.h"
#include "platform/clipboard_backend.h"
#include "platform/foreground_service.h"
#include "platform/system_clipboard.h"
#include "platform/ui_alive_beacon.h"

#include <QCoroSignal>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace dovrel::cli {

namespace {

// Period of the timer that calls the handler's onRepeatEvent.
constexpr auto repeatInterval = std::chrono::seconds(5);
/// Longest message line a client may send; anything longer ends its connection.
constexpr qint64 maxMessageLength = 256;

// Index 1 is written by the signal handler and index 0 is read by the notifier. Because there is
// one global pair, only one StopSignals may exist at a time.
int signalPipe[2] = {-1, -1};

// The byte's value is never read; only its arrival matters, because it wakes the notifier.
void onStopSignal(int) {
    const char byte = 1;
    // Only async-signal-safe work here; the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

/// Turns SIGTERM and SIGINT into a Qt signal.
class StopSignals : public QObject {
    Q_OBJECT
public:
    // Throws before any signal handler is installed, so a failure leaves signal handling
    // unchanged.
    StopSignals() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
            throw CliExit{failure, QStringLiteral("Cannot set up signal handling.")};
        }
        _notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        connect(_notifier.get(), &QSocketNotifier::activated, this, [this] {
            // Consumes one byte per activation, so each signal emits stopRequested once.
            char byte = 0;
            [[maybe_unused]] const ssize_t got = ::read(signalPipe[0], &byte, 1);
            Q_EMIT stopRequested();
        });
        struct sigaction action = {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        // System calls interrupted by the signal are restarted instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &action, nullptr);
        sigaction(SIGINT, &action, nullptr);
    }
    // Restores the default handlers before closing the pair, so a later signal cannot write to a
    // closed descriptor. The notifier is removed before its descriptor closes.
    ~StopSignals() override {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        _notifier.reset();
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
        signalPipe[0] = signalPipe[1] = -1;
    }

Q_SIGNALS:
    void stopRequested();

private:
    std::unique_ptr<QSocketNotifier> _notifier;
};

/// Hands every message line from the application's local connections to the handler.
class MessageServer : public QObject {
    Q_OBJECT
public:
    explicit MessageServer(ForegroundTaskHandler &handler)
        : _handler(handler) {
        connect(&_server, &QLocalServer::newConnection, this, &MessageServer::_accept);
    }

    // runDaemon calls this only after taking the per-user lock, so the name being removed cannot
    // belong to a running daemon that took the same lock. UserAccessOption limits the socket to
    // the current user.
    bool listen(const QString &name) {
        QLocalServer::removeServer(name); // a socket left by a copy that is gone
        _server.setSocketOptions(QLocalServer::UserAccessOption);
        return _server.listen(name);
    }
    QString errorString() const { return _server.errorString(); }

private:
    void _accept() {
        // Loops because one newConnection signal may stand for several pending connections.
        while (QLocalSocket *socket = _server.nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { _read(socket); });
        }
    }

    void _read(QLocalSocket *socket) {
        while (socket->canReadLine()) {
            // readLine(257) reads at most 256 bytes including the newline, so the longest accepted
            // message is 255 bytes. A longer line arrives without its '\n' and is aborted.
            const QByteArray line = socket->readLine(maxMessageLength + 1);
            if (!line.endsWith('\n')) {
                socket->abort();
                return;
            }
            _handler.onReceiveData(QString::fromUtf8(line.chopped(1)));
        }
        // Once the complete lines are drained, a partial line already over 256 bytes can never end
        // within the limit.
        if (socket->bytesAvailable() > maxMessageLength) {
            socket->abort();
        }
    }

    ForegroundTaskHandler &_handler;
    QLocalServer _server;
};

} // namespace

QCoro::Task<int> runDaemon(DaemonOptions options) {
    const QString serverName = UiAliveBeacon::defaultServerName();
    QLockFile lock(serverName + QStringLiteral(".lock"));
    // A stale time of 0 turns off age-based staleness, and tryLock(0) fails at once instead of
    // waiting.
    lock.setStaleLockTime(0); // only a lock whose process is gone is stale
    if (!lock.tryLock(0)) {
        qint64 pid = 0;
        QString host;
        QString app;
        // The process id is named only when the lock is held and its holder can be read; any other
        // failure names the lock file.
        if (lock.error() == QLockFile::LockFailedError && lock.getLockInfo(&pid, &host, &app)) {
            throw CliExit{failure,
                          QStringLiteral("Another dovrel-cli daemon is already running for "
                                         "this user (process %1).")
                              .arg(pid)};
        }
        throw CliExit{failure, QStringLiteral("Cannot take the lock %1.").arg(lock.fileName())};
    }

    StopSignals stopSignals;
    const ChosenClipboard clipboard = makeSystemClipboard();
    if (!clipboard.seesCopiesInBackground) {
        // This is only a warning; the daemon still runs.
        writeErr(QStringLiteral(
            "dovrel-cli daemon: this Wayland compositor shows the clipboard only to the program "
            "in front and offers no data-control protocol, so copies made in other apps are not "
            "seen. Where XWayland runs, QT_QPA_PLATFORM=xcb watches its clipboard instead.\n"));
    }
    BackgroundSyncHandler::Dependencies deps;
    deps.clipboard = clipboard.clipboard.get();
    deps.relayUrl = options.relay;
    // The same sealed cache as the commands: a restart, or a reconnect after the relay's,
    // is answered by reference for what this device already holds.
    const QUrl relay =
        options.relay.isEmpty() ? QUrl(QString::fromUtf8(config::defaultRelayUrl)) : options.relay;
    deps.storeFactory = [relay](QString room) {
        return connectWithSealedCache(relay, std::move(room), SealedClipCache::defaultRoot());
    };
    if (options.key) {
        deps.loadKey = [key = *options.key]() -> QCoro::Task<std::optional<PairingKey>> {
            co_return key;
        };
    }
    dovrelServiceCallback(std::move(deps));
    // The static_cast relies on dovrelServiceCallback having installed a BackgroundSyncHandler.
    auto *handler = static_cast<BackgroundSyncHandler *>(ForegroundTask::taskHandler());
    // Lives in the coroutine frame, which outlives the connection until onDestroy.
    QString lastFailure;
    QObject::connect(
        handler, &BackgroundSyncHandler::startFailed, handler,
        [&lastFailure](const QString &message) {
            // Tried again every 5 s: said once until it changes.
            if (message != lastFailure) {
                lastFailure = message;
                writeErr(
                    QStringLiteral("dovrel-cli daemon: cannot start syncing: %1\n").arg(message));
            }
        });

    MessageServer server(*handler);
    if (!server.listen(serverName)) {
        // The handler is cleared before throwing, so no handler stays installed after a failed
        // start.
        ForegroundTask::setTaskHandler(nullptr);
        throw CliExit{
            failure,
            QStringLiteral("Cannot listen on %1: %2.").arg(serverName, server.errorString())};
    }
    QTimer repeat;
    repeat.setInterval(repeatInterval);
    QObject::connect(&repeat, &QTimer::timeout, handler, [handler] { handler->onRepeatEvent(); });
    // onStart runs before the timer starts, so the first onRepeatEvent comes after it.
    handler->onStart();
    repeat.start();
    writeErr(QStringLiteral("Dovrel daemon running: syncing this display's clipboard with %1.\n")
                 .arg(options.relay.toString()));

    // Suspends here while the event loop keeps the server and the timer running.
    co_await qCoro(&stopSignals, &StopSignals::stopRequested);

    // The timer stops before onDestroy, so no repeat event reaches a destroyed handler.
    repeat.stop();
    handler->onDestroy();
    ForegroundTask::setTaskHandler(nullptr);
    writeErr(QStringLiteral("Dovrel daemon stopped.\n"));
    co_return success;
}

} // namespace dovrel::cli

#include "daemon.moc"
