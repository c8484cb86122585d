#include "platform/single_instance.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace dovrel {

SingleInstance::SingleInstance(QString directory, QObject *parent)
    : QObject(parent)
    , _directory(directory.isEmpty()
                     ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
                     : std::move(directory)) {
    connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::_onConnection);
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::serverName() const {
    // Not the daemon's socket (dovrel-daemon): that one says the interface is alive.
    return _directory + QStringLiteral("/dovrel-app");
}

bool SingleInstance::claim() {
    _lock = std::make_unique<QLockFile>(_directory + QStringLiteral("/dovrel-app.lock"));
    // Never given up by age: the lock of a live program stays its own however long it
    // runs; a dead program's lock is recognised by its process id.
    _lock->setStaleLockTime(0);
    if (!_lock->tryLock()) {
        _lock.reset();
        return false;
    }
    // Holding the lock, any socket file left here belongs to a program that is gone.
    QLocalServer::removeServer(serverName());
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server.listen(serverName())) {
        // Still the one running program; only a later start cannot bring it forward.
        qDebug().noquote() << "Dovrel: cannot listen for later starts:" << _server.errorString();
    }
    return true;
}

bool SingleInstance::activateRunning(std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    // The running program may hold the lock a moment before it listens.
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(serverName());
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            socket.write(showMessage);
            if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
                return false;
            }
            // The running program closes the connection once it has read the request.
            socket.waitForDisconnected(static_cast<int>(deadline.remainingTime()));
            return true;
        }
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(50);
    }
}

void SingleInstance::_onConnection() {
    while (QLocalSocket *socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // One short line; anything else from the socket is ignored.
            if (socket->bytesAvailable() > showMessage.size() * 4) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine()) {
                return;
            }
            const bool show = socket->readLine() == showMessage;
            socket->disconnectFromServer();
            if (show) {
                Q_EMIT activationRequested();
            }
        });
    }
}

} // namespace dovrel
