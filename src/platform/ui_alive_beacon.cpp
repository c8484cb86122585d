/*
 * Beats the alive message to the daemon's local socket on a timer and reports whether the daemon
 * is there to the foreground service manager. Each tick writes when connected, connects when
 * unconnected, and otherwise waits for the next beat. On connecting, the first message goes out at
 * once.
 */
#include "platform/ui_alive_beacon.h"

#include "platform/foreground_service.h"

#include <QStandardPaths>

namespace dovrel {

UiAliveBeacon::UiAliveBeacon(QObject *parent)
    : UiAliveBeacon(Options{}, parent) {}

UiAliveBeacon::UiAliveBeacon(Options options, QObject *parent)
    : QObject(parent)
    , _options(std::move(options)) {
    if (_options.serverName.isEmpty()) {
        _options.serverName = defaultServerName();
    }
    // The manager is used on every state change, so a null one is replaced here.
    if (!_options.manager) {
        _options.manager = &ForegroundServiceManager::instance();
    }
    _timer.setInterval(_options.interval);
    connect(&_timer, &QTimer::timeout, this, &UiAliveBeacon::tick);
    connect(&_socket, &QLocalSocket::connected, this, [this] {
        _seenDaemon = true;
        _setAlive(true);
        _socket.write(message);
    });
    // _seenDaemon never resets. If no daemon has ever answered, alive stays true. If a daemon that
    // answered goes away, alive becomes false until it connects again.
    connect(&_socket, &QLocalSocket::disconnected, this, [this] { _setAlive(!_seenDaemon); });
    // Errors that leave the socket still connected do not change alive.
    connect(&_socket, &QLocalSocket::errorOccurred, this, [this] {
        if (_socket.state() != QLocalSocket::ConnectedState) {
            _setAlive(!_seenDaemon);
        }
    });
}

QString UiAliveBeacon::defaultServerName() {
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) +
           QStringLiteral("/dovrel-daemon");
}

void UiAliveBeacon::start() {
    tick();
    _timer.start();
}

void UiAliveBeacon::tick() {
    switch (_socket.state()) {
    case QLocalSocket::ConnectedState:
        _socket.write(message);
        break;
    case QLocalSocket::UnconnectedState:
        _socket.connectToServer(_options.serverName, QIODevice::WriteOnly);
        break;
    default:
        break; // still connecting or closing: the next beat tries again
    }
}

void UiAliveBeacon::_setAlive(bool alive) {
    _options.manager->setBackgroundSyncAlive(alive);
}

} // namespace dovrel
