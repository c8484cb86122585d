#include "core/backend/websocket_relay_transport.h"

#include <QDebug>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <qcoro/qcorosignal.h>

namespace dovrel {

WebSocketRelayTransport::WebSocketRelayTransport(const QUrl &uri, QObject *parent)
    : WebSocketRelayTransport(uri, Options{}, parent) {}

WebSocketRelayTransport::WebSocketRelayTransport(const QUrl &uri, Options options, QObject *parent)
    : RelayTransport(parent)
    , _options(options) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // The defaults already verify a client's peer; say so rather than rely on it.
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    _socket.setSslConfiguration(tls);
    // Without a bound, whatever the relay announces would be buffered, then copied.
    _socket.setMaxAllowedIncomingMessageSize(
        static_cast<quint64>(_options.maxIncomingMessageBytes));
    _socket.setMaxAllowedIncomingFrameSize(static_cast<quint64>(_options.maxIncomingMessageBytes));

    _pingTimer.setInterval(_options.pingInterval);
    connect(&_pingTimer, &QTimer::timeout, this, &WebSocketRelayTransport::_onPingTick);

    connect(&_socket, &QWebSocket::connected, this, &WebSocketRelayTransport::_onConnected);
    connect(&_socket, &QWebSocket::disconnected, this, &WebSocketRelayTransport::_onDisconnected);
    connect(&_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            [this](QAbstractSocket::SocketError) { _fail(_socket.errorString()); });
    connect(&_socket, &QWebSocket::pong, this, &WebSocketRelayTransport::_onAlive);
    connect(&_socket, &QWebSocket::bytesWritten, this, &WebSocketRelayTransport::_onBytesWritten);
    connect(&_socket, &QWebSocket::textFrameReceived, this, &WebSocketRelayTransport::_onAlive);
    connect(&_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        if (!_ended) {
            emit messageReceived(text);
        }
    });
    // Fail at the first fragment: the rest of a binary message is of no use.
    connect(&_socket, &QWebSocket::binaryFrameReceived, this,
            [this] { _fail(QStringLiteral("received a binary frame")); });

    QMetaObject::invokeMethod(
        this,
        [this, request = QNetworkRequest(uri)] {
            if (!_closing && !_ended) {
                _socket.open(request);
            }
        },
        Qt::QueuedConnection);
}

WebSocketRelayTransport::~WebSocketRelayTransport() {
    // Nothing is reported while the socket is torn down with this object.
    _ended = true;
    _socket.disconnect(this);
}

void WebSocketRelayTransport::send(const QString &text) {
    if (_ended || _closing) {
        return;
    }
    if (_socket.state() == QAbstractSocket::ConnectedState) {
        _write(text);
    } else {
        _outbox.append(text);
    }
}

QCoro::Task<> WebSocketRelayTransport::close() {
    _closing = true;
    _pingTimer.stop();
    _outbox.clear();
    if (_socket.state() == QAbstractSocket::UnconnectedState) {
        co_return;
    }
    if (_socket.state() != QAbstractSocket::ConnectedState) {
        // Still looking up or handshaking: there is no peer to say goodbye to.
        _socket.abort();
        co_return;
    }
    QPointer<WebSocketRelayTransport> self(this);
    _socket.close(QWebSocketProtocol::CloseCodeNormal);
    if (_socket.state() != QAbstractSocket::UnconnectedState) {
        co_await qCoro(&_socket, &QWebSocket::disconnected, _options.closeTimeout);
    }
    if (self && self->_socket.state() != QAbstractSocket::UnconnectedState) {
        // The peer never completed the closing handshake.
        self->_socket.abort();
    }
}

void WebSocketRelayTransport::_onConnected() {
    if (_closing) {
        _socket.abort();
        return;
    }
    // QWebSocket reads through a socket of its own; what that socket holds unread is the
    // only sign of a large frame on its way, which QWebSocket itself does not give.
    if (auto *raw = _socket.findChild<QAbstractSocket *>()) {
        connect(raw, &QIODevice::readyRead, this, &WebSocketRelayTransport::_onSocketReadable,
                Qt::UniqueConnection);
    }
    const QStringList queued = std::exchange(_outbox, {});
    for (const QString &text : queued) {
        _write(text);
    }
    _missedPongs = 0;
    _awaitingPong = false;
    _pingTimer.start();
}

void WebSocketRelayTransport::_write(const QString &text) {
    const qint64 payload = _socket.sendTextMessage(text);
    if (payload > 0) {
        _unwritten.append(payload);
    }
}

void WebSocketRelayTransport::_onBytesWritten(qint64 bytes) {
    if (_ended || _unwritten.isEmpty()) {
        return;
    }
    // The counts include frame headers and control frames, a few bytes each: once the
    // socket has nothing left to write, every frame handed to it is out.
    const bool allOut = _socket.bytesToWrite() == 0;
    _writtenOfFirst += bytes;
    while (!_unwritten.isEmpty() && (allOut || _writtenOfFirst >= _unwritten.constFirst())) {
        const qint64 size = _unwritten.takeFirst();
        _writtenOfFirst = allOut ? 0 : _writtenOfFirst - size;
        if (size >= progressFrameBytes) {
            emit sendProgress(size, size);
        }
    }
    if (!_unwritten.isEmpty() && _unwritten.constFirst() >= progressFrameBytes) {
        emit sendProgress(_writtenOfFirst, _unwritten.constFirst());
    }
}

void WebSocketRelayTransport::_onSocketReadable() {
    if (_ended) {
        return;
    }
    auto *raw = qobject_cast<QAbstractSocket *>(sender());
    if (raw && raw->bytesAvailable() >= progressFrameBytes) {
        emit receiveProgress(raw->bytesAvailable());
    }
}

void WebSocketRelayTransport::_onPingTick() {
    if (_awaitingPong) {
        ++_missedPongs;
        if (_missedPongs >= _options.maxMissedPongs) {
            _fail(QStringLiteral("the relay stopped answering pings"));
            return;
        }
    }
    _awaitingPong = true;
    _socket.ping();
}

void WebSocketRelayTransport::_onAlive() {
    // Any sign of the peer proves the connection; a large frame can hold up a pong.
    _awaitingPong = false;
    _missedPongs = 0;
}

void WebSocketRelayTransport::_fail(const QString &reason) {
    if (_ended) {
        return;
    }
    _ended = true;
    _pingTimer.stop();
    _outbox.clear();
    // Abort first: the signal is the last thing done, so a listener may drop us.
    _socket.abort();
    emit failed(reason);
}

void WebSocketRelayTransport::_onDisconnected() {
    _pingTimer.stop();
    if (_socket.closeCode() == QWebSocketProtocol::CloseCodeTooMuchData && !_ended) {
        // The socket refuses a message over the bound by closing with this code.
        qWarning().noquote() << QStringLiteral(
            "WebSocketRelayTransport: connection closed for a message over the size limit");
        _fail(QStringLiteral("a message over the size limit"));
        return;
    }
    // A refused or broken connection reports its error just after the disconnect; give
    // it the chance to end the stream as the failure it is.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!_ended) {
                _ended = true;
                emit finished();
            }
        },
        Qt::QueuedConnection);
}

} // namespace dovrel
