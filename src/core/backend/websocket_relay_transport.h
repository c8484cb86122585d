#pragma once

#include "core/backend/relay_transport.h"

#include <QList>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <chrono>

namespace dovrel {

/// A RelayTransport over a WebSocket client connection.
///
/// The connection is opened with no extra headers or subprotocols. A `wss://` URI is
/// verified against the system's CA store, host name included; a TLS error fails the
/// connection like any other. A connection that dies without a word (a laptop that
/// slept, a Wi-Fi change) is noticed by pinging: once a ping has gone unanswered for
/// maxMissedPongs ping intervals, the transport fails. So does a connection on which a
/// message over maxIncomingMessageBytes arrives.
class WebSocketRelayTransport final : public RelayTransport {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds pingInterval{25'000};
        int maxMissedPongs = 2;
        /// How long close() waits for the peer's side of the closing handshake.
        std::chrono::milliseconds closeTimeout{5'000};
        /// Largest message, and frame, taken from the relay. A larger one is refused
        /// as its header arrives, before it is buffered, and fails the connection.
        qint64 maxIncomingMessageBytes = relaylimits::maxMessageBytes;
    };

    /// Starts opening the connection once control returns to the event loop, so that
    /// every outcome, even an immediate one, arrives through the signals.
    explicit WebSocketRelayTransport(const QUrl &uri, QObject *parent = nullptr);
    WebSocketRelayTransport(const QUrl &uri, Options options, QObject *parent = nullptr);
    ~WebSocketRelayTransport() override;

    void send(const QString &text) override;
    QCoro::Task<> close() override;

private:
    void _onConnected();
    void _onPingTick();
    void _onAlive();
    void _fail(const QString &reason);
    void _onDisconnected();
    void _write(const QString &text);
    void _onBytesWritten(qint64 bytes);
    void _onSocketReadable();

    Options _options;
    QWebSocket _socket;
    QTimer _pingTimer;
    /// Frames sent before the connection was open.
    QStringList _outbox;
    /// Payload sizes of the frames handed to the socket and not yet all written, oldest
    /// first, and how much of the oldest has gone out.
    QList<qint64> _unwritten;
    qint64 _writtenOfFirst = 0;
    int _missedPongs = 0;
    bool _awaitingPong = false;
    bool _closing = false;
    bool _ended = false;
};

} // namespace dovrel
