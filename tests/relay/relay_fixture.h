#pragma once

// A real dovrel-relay process on 127.0.0.1 and a WebSocket client that records what
// it receives, for the tests that check the relay from the outside.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>
#include <QUrl>
#include <QWebSocket>
#include <QtEndian>
#include <csignal>

namespace dovrel::relaytest {

/// A relay listening on a port the system chose; stopped (SIGTERM) when destroyed.
class RelayProcess {
public:
    RelayProcess() = default;
    RelayProcess(const RelayProcess &) = delete;
    RelayProcess &operator=(const RelayProcess &) = delete;
    ~RelayProcess() { stop(); }

    /// Starts the relay with these flags (besides --listen) and waits until it listens.
    [[nodiscard]] bool start(const QStringList &flags = {}) { return _start(flags, 0); }

    /// Starts a stopped relay again with the flags it had, on the port it had, so that
    /// its clients find it where they left it.
    [[nodiscard]] bool restart() {
        stop();
        return _start(_flags, _port);
    }

    /// Ends the relay as an operator would (SIGTERM), or at once (SIGKILL).
    void stop(bool kill = false) {
        if (_process.state() == QProcess::NotRunning) {
            return;
        }
        if (kill) {
            _process.kill();
        } else {
            _process.terminate();
        }
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
        _log += _process.readAllStandardError();
    }

    /// Stops the relay's threads where they are (SIGSTOP), or lets them go on (SIGCONT):
    /// what others do meanwhile happens, for this relay, all at once.
    void freeze(bool frozen) {
        // Never pid 0 (a process that already ended): that would stop the test itself.
        if (const auto pid = static_cast<pid_t>(_process.processId()); pid > 0) {
            ::kill(pid, frozen ? SIGSTOP : SIGCONT);
        }
    }

    [[nodiscard]] quint16 port() const { return _port; }
    [[nodiscard]] QUrl url(const QString &scheme = QStringLiteral("ws")) const {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/").arg(scheme).arg(_port));
    }
    /// Everything the relay logged so far.
    [[nodiscard]] QByteArray log() {
        _log += _process.readAllStandardError();
        return _log;
    }
    [[nodiscard]] int exitCode() const { return _process.exitCode(); }
    /// The relay's resident memory in KiB (VmRSS), or -1.
    [[nodiscard]] qint64 residentKiB() const { return statusKiB("VmRSS:"); }
    /// A size the kernel reports for the relay in KiB, such as "VmHWM:" (its peak resident
    /// memory), or -1.
    [[nodiscard]] qint64 statusKiB(const QByteArray &field) const {
        QFile status(QStringLiteral("/proc/%1/status").arg(_process.processId()));
        if (!status.open(QIODevice::ReadOnly)) {
            return -1;
        }
        for (const auto &line : status.readAll().split('\n')) {
            if (line.startsWith(field)) {
                return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
            }
        }
        return -1;
    }

private:
    [[nodiscard]] bool _start(const QStringList &flags, quint16 port) {
        _log.clear();
        _flags = flags;
        _port = 0;
        _process.setProgram(QStringLiteral(DOVREL_RELAY_BINARY));
        _process.setArguments(
            QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port)} +
            flags);
        _process.setReadChannel(QProcess::StandardError);
        _process.start();
        if (!_process.waitForStarted(5000)) {
            return false;
        }
        static const QRegularExpression listening(
            QStringLiteral("listening on 127\\.0\\.0\\.1:(\\d+)"));
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && _process.state() == QProcess::Running) {
            _process.waitForReadyRead(100);
            _log += _process.readAllStandardError();
            const auto match = listening.match(QString::fromUtf8(_log));
            if (match.hasMatch()) {
                _port = match.captured(1).toUShort();
                return true;
            }
        }
        return false;
    }

    QProcess _process;
    QByteArray _log;
    QStringList _flags;
    quint16 _port = 0;
};

/// A WebSocket connection that keeps every message it receives, in order.
class Client : public QObject {
public:
    explicit Client(const QUrl &url, const QSslConfiguration *tls = nullptr) {
        connect(&_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
            _received.append(QJsonDocument::fromJson(text.toUtf8()).object());
        });
        connect(&_socket, &QWebSocket::disconnected, this, [this] { _closed = true; });
        if (tls) {
            _socket.setSslConfiguration(*tls);
        }
        _socket.open(url);
    }

    [[nodiscard]] bool waitConnected() {
        return QTest::qWaitFor(
            [this] { return _socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    void send(const QJsonObject &message) {
        _socket.sendTextMessage(
            QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    void sendRaw(const QString &text) { _socket.sendTextMessage(text); }
    void sendBinary(const QByteArray &data) { _socket.sendBinaryMessage(data); }

    /// Connects, joins and returns the history the relay answers with.
    [[nodiscard]] QJsonObject join(const QString &room) {
        if (!waitConnected()) {
            return {};
        }
        send(QJsonObject{{QStringLiteral("type"), QStringLiteral("join")},
                         {QStringLiteral("room"), room}});
        return next();
    }

    /// The next message not yet taken, waiting for it; an empty object on time-out.
    [[nodiscard]] QJsonObject next(int timeoutMs = 5000) {
        if (!QTest::qWaitFor([&] { return _received.size() > _taken; }, timeoutMs)) {
            return {};
        }
        return _received.at(_taken++);
    }

    /// Messages received and not yet taken.
    [[nodiscard]] qsizetype pending() const { return _received.size() - _taken; }

    [[nodiscard]] bool waitClosed(int timeoutMs = 5000) {
        return QTest::qWaitFor([this] { return _closed; }, timeoutMs);
    }
    [[nodiscard]] bool isClosed() const { return _closed; }
    [[nodiscard]] QWebSocketProtocol::CloseCode closeCode() const { return _socket.closeCode(); }
    QWebSocket &socket() { return _socket; }

private:
    QWebSocket _socket;
    QList<QJsonObject> _received;
    qsizetype _taken = 0;
    bool _closed = false;
};

/// A client frame: masked with a zero mask, so the payload goes as it is. `announced`
/// lets the header claim more than the payload carries.
inline QByteArray clientFrame(quint8 opcode, const QByteArray &payload, quint64 announced = 0) {
    const quint64 size = announced ? announced : quint64(payload.size());
    QByteArray frame;
    frame.append(char(0x80 | opcode));
    if (size < 126) {
        frame.append(char(0x80 | size));
    } else if (size <= 0xFFFF) {
        frame.append(char(0x80 | 126));
        quint16 big = qToBigEndian(quint16(size));
        frame.append(reinterpret_cast<const char *>(&big), 2);
    } else {
        frame.append(char(0x80 | 127));
        quint64 big = qToBigEndian(size);
        frame.append(reinterpret_cast<const char *>(&big), 8);
    }
    frame.append(QByteArray(4, '\0'));
    frame.append(payload);
    return frame;
}

/// A WebSocket peer made by hand, which reads only what it is told to.
class RawPeer {
public:
    /// The status line of the relay's answer to the opening handshake.
    QByteArray open(quint16 port, const QByteArray &extraHeaders = {}) {
        _socket.setReadBufferSize(4096); // the kernel's buffers fill up behind it
        _socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!_socket.waitForConnected(5000)) {
            return {};
        }
        _socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n" +
                      extraHeaders + "\r\n");
        QByteArray response;
        (void)QTest::qWaitFor(
            [&] {
                response += _socket.readAll();
                return response.contains("\r\n\r\n") ||
                       _socket.state() != QAbstractSocket::ConnectedState;
            },
            5000);
        return response.left(response.indexOf("\r\n"));
    }
    bool join(quint16 port, const QString &room) {
        if (!open(port).startsWith("HTTP/1.1 101")) {
            return false;
        }
        send(clientFrame(0x1, QStringLiteral(R"({"type":"join","room":"%1"})").arg(room).toUtf8()));
        return true;
    }
    void send(const QByteArray &bytes) { _socket.write(bytes); }
    [[nodiscard]] bool isOpen() const { return _socket.state() == QAbstractSocket::ConnectedState; }
    bool waitDropped(int timeoutMs) {
        return QTest::qWaitFor(
            [&] {
                if (isOpen()) {
                    _socket.readAll(); // notices the close
                }
                return !isOpen();
            },
            timeoutMs);
    }
    QTcpSocket &socket() { return _socket; }

private:
    QTcpSocket _socket;
};

inline const QString typeKey = QStringLiteral("type");

/// A relay message's "type".
inline QString typeOf(const QJsonObject &message) {
    return message.value(typeKey).toString();
}
/// The clip object of a "clip" message.
inline QJsonObject clipOf(const QJsonObject &message) {
    return message.value(QStringLiteral("clip")).toObject();
}
inline QString hashOf(const QJsonObject &message) {
    return clipOf(message).value(QStringLiteral("hash")).toString();
}
inline QString timestampOf(const QJsonObject &message) {
    return clipOf(message).value(QStringLiteral("timestamp")).toString();
}

/// A 44-character token or hash made from one repeated byte.
inline QString roomToken(char seed) {
    return QString::fromLatin1(QByteArray(32, seed).toBase64(QByteArray::Base64UrlEncoding));
}
inline QString clipHash(char seed) {
    return QString::fromLatin1(QByteArray(32, seed).toBase64());
}

inline QJsonObject clipMap(const QString &hash,
                           const QString &ciphertext = QStringLiteral("Y2lwaGVy")) {
    return QJsonObject{{QStringLiteral("ciphertext"), ciphertext},
                       {QStringLiteral("iv"), QStringLiteral("aXZpdml2aXZpdml2")},
                       {QStringLiteral("hash"), hash},
                       {QStringLiteral("source"), QStringLiteral("dev-abc123")},
                       {QStringLiteral("device"), QStringLiteral("Laptop")},
                       {QStringLiteral("kind"), QStringLiteral("text")},
                       {QStringLiteral("mime"), QString()}};
}

inline QJsonObject clipMessage(const QJsonObject &clip, bool resend = false) {
    QJsonObject message{{QStringLiteral("type"), QStringLiteral("clip")}};
    if (resend) {
        message.insert(QStringLiteral("resend"), true);
    }
    message.insert(QStringLiteral("clip"), clip);
    return message;
}

/// Fetches /metrics and returns the value of one sample line, or -1.
inline qint64 metric(const RelayProcess &relay, const QString &sample) {
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(QNetworkRequest(
        relay.url(QStringLiteral("http")).resolved(QUrl(QStringLiteral("/metrics")))));
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 5000)) {
        return -1;
    }
    const QString body = QString::fromUtf8(reply->readAll());
    reply->deleteLater();
    for (const auto &line : body.split(QLatin1Char('\n'))) {
        if (line.startsWith(sample + QLatin1Char(' '))) {
            return line.mid(sample.size() + 1).toLongLong();
        }
    }
    return -1;
}

inline QStringList hashesOf(const QJsonArray &clips) {
    QStringList hashes;
    for (const auto &clip : clips) {
        hashes.append(clip.toObject().value(QStringLiteral("hash")).toString());
    }
    return hashes;
}

} // namespace dovrel::relaytest
