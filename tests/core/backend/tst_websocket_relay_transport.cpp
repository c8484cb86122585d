/*
 * Tests the relay transport against local WebSocket peers, running each case once on the transport
 * directly and once wrapped in ThreadedRelayTransport. Most cases use a QWebSocketServer from
 * makeServer, which puts its peers and the texts they receive into lists the test owns. Cases that
 * need control over pings, raw frame bytes or the opening request use HandMadePeer, a minimal
 * server written on QTcpServer. Each case opens a transport through open(), watches its
 * messageReceived, failed, finished and progress signals with QSignalSpy, and waits with the QTRY
 * macros. The TLS case makes a self-signed certificate with OpenSSL and changes the default SSL
 * configuration only around the transport's construction.
 */
#include "core/backend/threaded_relay_transport.h"
#include "core/backend/websocket_relay_transport.h"

#include <QCryptographicHash>
#include <QSignalSpy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

using namespace dovrel;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

/// A WebSocket server written by hand, so that the test decides whether pings get an
/// answer (QWebSocketServer always answers them). It also keeps the opening request.
class HandMadePeer : public QObject {
    Q_OBJECT
public:
    // When false, pings are still counted but get no pong, which lets a test make the peer fall
    // silent in the middle of a connection.
    bool answerPings = true;
    // Number of ping frames received from the client, answered or not.
    int pings = 0;
    // Payloads of text frames, in the order they arrived.
    QStringList texts;
    // The client's HTTP upgrade request, up to and including the blank line. It stays empty until
    // the request is complete, which is also how _read tells the handshake apart from frames.
    QByteArray request;

    HandMadePeer() {
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            // Only the latest connection is kept. Each case here opens one transport, so there is
            // one connection.
            _socket = _server.nextPendingConnection();
            connect(_socket, &QTcpSocket::readyRead, this, &HandMadePeer::_read);
        });
    }
    // Port 0 lets the system pick a free port, and url() reads it back.
    bool listen() { return _server.listen(QHostAddress::LocalHost, 0); }
    /// Bytes straight onto the connection, after the handshake.
    void write(const QByteArray &bytes) { _socket->write(bytes); }
    QUrl url() const { return QUrl(u"ws://127.0.0.1:%1/"_s.arg(_server.serverPort())); }

private:
    // Data may arrive in any slices, so everything is appended to _buffer and parsed only as far
    // as complete pieces allow. An incomplete handshake or frame returns and waits for the next
    // readyRead.
    void _read() {
        _buffer += _socket->readAll();
        if (request.isEmpty()) {
            const qsizetype end = _buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                return;
            }
            // The request is kept with its closing blank line and removed from the buffer, so any
            // frame bytes that came in the same read stay for the loop below.
            request = _buffer.left(end + 4);
            _buffer.remove(0, end + 4);
            QByteArray key;
            // Header names are matched without regard to case. The value is trimmed, which also
            // removes the carriage return left over from splitting on newlines.
            for (const QByteArray &line : request.split('\n')) {
                if (line.toLower().startsWith("sec-websocket-key:")) {
                    key = line.mid(line.indexOf(':') + 1).trimmed();
                }
            }
            // The accept value is the Base64 SHA-1 of the client key joined with the fixed GUID
            // that the WebSocket handshake defines. The client rejects the upgrade if it does not
            // match.
            const QByteArray accept =
                QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                         QCryptographicHash::Sha1)
                    .toBase64();
            _socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                           accept + "\r\n\r\n");
        }
        // Client frames are short here: no 64-bit lengths, always masked.
        while (_buffer.size() >= 2) {
            // The low four bits of the first byte are the opcode: 0x1 is text and 0x9 is ping.
            // Frames with any other opcode are consumed and ignored.
            const int opcode = _buffer[0] & 0x0F;
            // Masking off the top bit drops the mask flag. A value of 126 means a 16-bit
            // big-endian length follows; for example, bytes 0x01 0x00 give 256.
            qsizetype length = _buffer[1] & 0x7F;
            qsizetype at = 2;
            if (length == 126) {
                if (_buffer.size() < 4) {
                    return;
                }
                length = (quint8(_buffer[2]) << 8) | quint8(_buffer[3]);
                at = 4;
            }
            // The four-byte mask key sits between the length and the payload, so a frame is
            // complete only once at + 4 + length bytes are buffered.
            if (_buffer.size() < at + 4 + length) {
                return;
            }
            QByteArray payload = _buffer.mid(at + 4, length);
            for (qsizetype i = 0; i < payload.size(); ++i) {
                // Each byte is unmasked by XOR with the key byte at position i modulo 4.
                payload[i] = char(payload[i] ^ _buffer[at + i % 4]);
            }
            _buffer.remove(0, at + 4 + length);
            if (opcode == 0x1) {
                texts.append(QString::fromUtf8(payload));
            } else if (opcode == 0x9) {
                ++pings;
                if (answerPings) {
                    // The pong is 0x8A (final bit plus pong opcode) and unmasked, as server frames
                    // are. It echoes the ping's payload, with its length in the single length
                    // byte.
                    _socket->write(QByteArray(1, char(0x8A)) + char(payload.size()) + payload);
                }
            }
        }
    }

    QTcpServer _server;
    // Set on the first connection, so write() may be called only after a client has connected.
    QTcpSocket *_socket = nullptr;
    // Received bytes not yet parsed as handshake or frames.
    QByteArray _buffer;
};

// PEM text of one certificate and its private key, in the form QSslCertificate and QSslKey read.
struct Pem {
    QByteArray certificate;
    QByteArray key;
};

/// A self-signed certificate for hostName, made with OpenSSL for this run.
Pem selfSigned(const char *hostName) {
    Pem pem;
    // A P-256 EC key, which is why the key is later loaded as QSsl::Ec.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509 *cert = X509_new();
    // Version value 2 means an X.509 v3 certificate, which the subject-alternative-name extension
    // needs.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one minute ago to one hour ahead, so a small clock difference cannot make it not
    // yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(hostName), -1, -1, 0);
    // Setting the issuer equal to the subject makes the certificate self-signed. It is trusted
    // only when added as a CA certificate.
    X509_set_issuer_name(cert, name);
    // Host-name checks use the subject alternative name, so the name goes there as a DNS entry as
    // well as in the CN.
    const QByteArray san = "DNS:" + QByteArray(hostName);
    X509_EXTENSION *ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.constData());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes after every field and extension is in place, because later changes would not
    // be covered by the signature.
    X509_sign(cert, key, EVP_sha256());

    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    // The QByteArray copies the memory BIO's bytes, so freeing the BIO afterwards leaves the PEM
    // intact.
    pem.certificate = QByteArray(data, size);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    // The key is written unencrypted, with no cipher and no passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    size = BIO_get_mem_data(bio, &data);
    pem.key = QByteArray(data, size);
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

/// Fast pings so the test does not wait 25 seconds.
WebSocketRelayTransport::Options quickPings() {
    // Only the ping interval changes; every other option keeps its default.
    WebSocketRelayTransport::Options options;
    options.pingInterval = 50ms;
    return options;
}

} // namespace

/// Runs every case on the transport itself and on it run on a thread of its own, as the
/// program runs it.
class TestWebSocketRelayTransport : public QObject {
    Q_OBJECT
public:
    // threaded decides which kind of transport open() builds for every case in this pass.
    explicit TestWebSocketRelayTransport(bool threaded)
        : _threaded(threaded) {}

private slots:
    void framesGoBothWaysAndCloseIsNormal();
    void binaryFrameFails();
    void peerCloseEndsTheStream();
    void unreachableRelayFails();
    void silentPeerFailsAfterMissedPongs();
    void messagesOverTheBoundFailTheConnection_data();
    void messagesOverTheBoundFailTheConnection();
    void hugeFrameFailsAtItsHeader();
    void largeFramesReportHowFarTheyHaveGone();
    void largeIncomingFrameReportsItsArrival();
    void tlsIsVerified_data();
    void tlsIsVerified();

private:
    QWebSocketServer *makeServer(QList<QWebSocket *> &peers, QStringList &texts);
    // Returns the transport under test through the RelayTransport interface, so each case is
    // written once and serves both passes.
    std::unique_ptr<RelayTransport> open(const QUrl &url,
                                         WebSocketRelayTransport::Options options = {}) const {
        if (!_threaded) {
            return std::make_unique<WebSocketRelayTransport>(url, options);
        }
        // The factory captures url and options by value, so it stays valid wherever and whenever
        // ThreadedRelayTransport calls it.
        return std::make_unique<ThreadedRelayTransport>(
            [url, options] { return std::make_unique<WebSocketRelayTransport>(url, options); });
    }

    bool _threaded = false;
};

// Returns nullptr when listening fails, otherwise a plaintext server on a free local port. peers
// and texts are captured by reference, so they must outlive the server. Callers declare them
// before the unique_ptr that owns the server, which is therefore destroyed first.
QWebSocketServer *TestWebSocketRelayTransport::makeServer(QList<QWebSocket *> &peers,
                                                          QStringList &texts) {
    auto *server = new QWebSocketServer(u"relay"_s, QWebSocketServer::NonSecureMode, this);
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        return nullptr;
    }
    // The server is the connection's context object, so the handler stops running once the server
    // is deleted.
    connect(server, &QWebSocketServer::newConnection, server, [server, &peers, &texts] {
        QWebSocket *peer = server->nextPendingConnection();
        peer->setParent(server); // goes with the server
        peers.append(peer);
        connect(peer, &QWebSocket::textMessageReceived, peer,
                [&texts](const QString &text) { texts.append(text); });
    });
    return server;
}

void TestWebSocketRelayTransport::framesGoBothWaysAndCloseIsNormal() {
    QList<QWebSocket *> peers;
    QStringList texts;
    std::unique_ptr<QWebSocketServer> server(makeServer(peers, texts));
    QVERIFY(server);

    const std::unique_ptr<RelayTransport> transport = open(server->serverUrl());
    // The spies are attached before anything is sent, so no early signal can be missed.
    QSignalSpy messages(transport.get(), &RelayTransport::messageReceived);
    QSignalSpy failed(transport.get(), &RelayTransport::failed);
    QSignalSpy finished(transport.get(), &RelayTransport::finished);
    // Sent before the connection is open: kept and sent in order once it is.
    transport->send(u"first"_s);
    transport->send(u"second ✂"_s);
    // The scissors character checks that text beyond ASCII reaches the peer unchanged.
    QTRY_COMPARE_WITH_TIMEOUT(texts, (QStringList{u"first"_s, u"second ✂"_s}), 5000);

    // peers has an entry by now, because the texts arrived through it.
    peers.first()->sendTextMessage(u"hello"_s);
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 5000);
    QCOMPARE(messages[0][0].toString(), u"hello"_s);

    QSignalSpy peerGone(peers.first(), &QWebSocket::disconnected);
    QCoro::waitFor(transport->close());
    QTRY_COMPARE_WITH_TIMEOUT(peerGone.size(), 1, 5000);
    QCOMPARE(peers.first()->closeCode(), QWebSocketProtocol::CloseCodeNormal);
    // From a transport on its own thread the end of the stream comes queued, and may
    // come just after close() is done.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
    // A requested close ends with finished, never with failed.
    QCOMPARE(failed.size(), 0);
}

void TestWebSocketRelayTransport::binaryFrameFails() {
    QList<QWebSocket *> peers;
    QStringList texts;
    std::unique_ptr<QWebSocketServer> server(makeServer(peers, texts));
    QVERIFY(server);

    const std::unique_ptr<RelayTransport> transport = open(server->serverUrl());
    QSignalSpy messages(transport.get(), &RelayTransport::messageReceived);
    QSignalSpy failed(transport.get(), &RelayTransport::failed);
    QSignalSpy finished(transport.get(), &RelayTransport::finished);
    QTRY_COMPARE_WITH_TIMEOUT(peers.size(), 1, 5000);
    QSignalSpy peerGone(peers.first(), &QWebSocket::disconnected);

    // The transport takes only text. A binary frame fails it, and the text sent right after must
    // not be delivered.
    peers.first()->sendBinaryMessage("\x01\x02");
    peers.first()->sendTextMessage(u"after"_s);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(peerGone.size(), 1, 5000); // the connection is given up
    // Failure and a normal end exclude each other: a failed stream does not also report finished.
    QCOMPARE(finished.size(), 0);
    QCOMPARE(messages.size(), 0);
}

void TestWebSocketRelayTransport::peerCloseEndsTheStream() {
    QList<QWebSocket *> peers;
    QStringList texts;
    std::unique_ptr<QWebSocketServer> server(makeServer(peers, texts));
    QVERIFY(server);

    const std::unique_ptr<RelayTransport> transport = open(server->serverUrl());
    QSignalSpy failed(transport.get(), &RelayTransport::failed);
    QSignalSpy finished(transport.get(), &RelayTransport::finished);
    QTRY_COMPARE_WITH_TIMEOUT(peers.size(), 1, 5000);
    peers.first()->close(QWebSocketProtocol::CloseCodeGoingAway);
    // A GoingAway close from the peer may be reported as either failure or a normal end. The test
    // only requires exactly one of the two.
    QTRY_COMPARE_WITH_TIMEOUT(failed.size() + finished.size(), 1, 5000);

    // The stream has ended: nothing more, even when asked to close or send.
    transport->send(u"late"_s);
    QCoro::waitFor(transport->close());
    QCOMPARE(failed.size() + finished.size(), 1);
}

void TestWebSocketRelayTransport::unreachableRelayFails() {
    // Listening and then closing yields a port number that nothing listens on for the moment, so
    // the connection is refused.
    QTcpServer reserve;
    QVERIFY(reserve.listen(QHostAddress::LocalHost, 0));
    const quint16 port = reserve.serverPort();
    reserve.close(); // nobody listens there now

    const std::unique_ptr<RelayTransport> transport = open(QUrl(u"ws://127.0.0.1:%1/"_s.arg(port)));
    QSignalSpy failed(transport.get(), &RelayTransport::failed);
    QSignalSpy finished(transport.get(), &RelayTransport::finished);
    transport->send(u"join"_s);
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 5000);
    QCOMPARE(finished.size(), 0);

    // A URI the socket refuses at once still reports through the signal, later.
    WebSocketRelayTransport bad(QUrl(u"ftp://127.0.0.1/"_s));
    QSignalSpy badFailed(&bad, &RelayTransport::failed);
    QSignalSpy badFinished(&bad, &RelayTransport::finished);
    // Exactly one signal is required. It comes after construction returns, which is why spies
    // attached afterwards can still see it.
    QTRY_COMPARE_WITH_TIMEOUT(badFailed.size() + badFinished.size(), 1, 5000);
}

void TestWebSocketRelayTransport::silentPeerFailsAfterMissedPongs() {
    HandMadePeer peer;
    QVERIFY(peer.listen());
    // quickPings spaces the ticks 50 ms apart, so six pings take about 300 ms.
    const std::unique_ptr<RelayTransport> transport = open(peer.url(), quickPings());
    QSignalSpy failed(transport.get(), &RelayTransport::failed);
    transport->send(u"join"_s);
    QTRY_COMPARE_WITH_TIMEOUT(peer.texts, QStringList{u"join"_s}, 5000);

    // The opening request carries no subprotocol and no origin.
    QVERIFY(!peer.request.toLower().contains("sec-websocket-protocol"));
    // The leading newline limits the check to an Origin header at the start of a line.
    QVERIFY(!peer.request.toLower().contains("\norigin:"));

    // Answered pings keep the connection: well past two missed pongs' worth of pings.
    QTRY_VERIFY_WITH_TIMEOUT(peer.pings >= 6, 5000);
    QCOMPARE(failed.size(), 0);

    // Then the peer goes quiet: the third tick after the last answer gives up.
    peer.answerPings = false;
    const int before = peer.pings;
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 5000);
    // The third tick gives up instead of pinging, so exactly two unanswered pings arrive after
    // answering stops.
    QCOMPARE(peer.pings - before, 2);
}

void TestWebSocketRelayTransport::messagesOverTheBoundFailTheConnection_data() {
    QTest::addColumn<qsizetype>("length");
    QTest::addColumn<bool>("delivered");
    // 64 * 1024 is 65536 characters of 'x', one byte each in UTF-8. The rows are 65536, 65537 and
    // 1048576 bytes.
    constexpr qsizetype bound = 64 * 1024;
    QTest::newRow("at the bound") << bound << true;
    QTest::newRow("one byte over") << bound + 1 << false;
    // Sent as several frames: the message as a whole is over.
    QTest::newRow("1 MiB") << qsizetype(1 << 20) << false;
}

void TestWebSocketRelayTransport::messagesOverTheBoundFailTheConnection() {
    QFETCH(qsizetype, length);
    QFETCH(bool, delivered);
    QList<QWebSocket *> peers;
    QStringList texts;
    std::unique_ptr<QWebSocketServer> server(makeServer(peers, texts));
    QVERIFY(server);

    WebSocketRelayTransport::Options options;
    // Matches the bound used in the data rows.
    options.maxIncomingMessageBytes = 64 * 1024;
    const std::unique_ptr<RelayTransport> transport = open(server->serverUrl(), options);
    QSignalSpy messages(transport.get(), &RelayTransport::messageReceived);
    QSignalSpy failed(transport.get(), &RelayTransport::failed);
    QSignalSpy finished(transport.get(), &RelayTransport::finished);
    QTRY_COMPARE_WITH_TIMEOUT(peers.size(), 1, 5000);

    if (!delivered) {
        // ignoreMessage must be registered before the warning is logged, so it comes before the
        // message is sent.
        QTest::ignoreMessage(
            QtWarningMsg,
            "WebSocketRelayTransport: connection closed for a message over the size limit");
    }
    peers.first()->sendTextMessage(QString(length, u'x'));
    // In the passing row this second message makes two deliveries. In the failing rows it shows
    // nothing is delivered after the limit ends the connection.
    peers.first()->sendTextMessage(u"after"_s);
    if (delivered) {
        QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 2, 5000);
        // The first message arrives whole, at its full length.
        QCOMPARE(messages[0][0].toString().size(), length);
        QCOMPARE(failed.size(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 5000);
    QCOMPARE(finished.size(), 0);
    QCOMPARE(messages.size(), 0);
}

void TestWebSocketRelayTransport::hugeFrameFailsAtItsHeader() {
    // A peer announcing a 1 GiB text frame and then sending almost nothing: under the
    // bound the program runs with, the header alone ends the connection, so nothing
    // waits for, or makes room for, the announced bytes.
    HandMadePeer peer;
    QVERIFY(peer.listen());
    const std::unique_ptr<RelayTransport> transport = open(peer.url());
    QSignalSpy messages(transport.get(), &RelayTransport::messageReceived);
    QSignalSpy failed(transport.get(), &RelayTransport::failed);
    transport->send(u"join"_s);
    QTRY_COMPARE_WITH_TIMEOUT(peer.texts, QStringList{u"join"_s}, 5000);

    QTest::ignoreMessage(
        QtWarningMsg,
        "WebSocketRelayTransport: connection closed for a message over the size limit");
    // 0x81 marks a final text frame. A length field of 127 means a 64-bit big-endian length
    // follows, and server frames carry no mask key.
    QByteArray header("\x81\x7f", 2);
    const quint64 length = quint64(1) << 30;
    // Writes 1 << 30 = 1073741824 as eight bytes, most significant first: 00 00 00 00 40 00 00 00.
    for (int shift = 56; shift >= 0; shift -= 8) {
        header.append(char((length >> shift) & 0xff));
    }
    // Only 1024 payload bytes follow, so the failure can come from the header alone.
    peer.write(header + QByteArray(1024, '{'));
    QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 5000);
    QCOMPARE(messages.size(), 0);
}

void TestWebSocketRelayTransport::largeFramesReportHowFarTheyHaveGone() {
    QList<QWebSocket *> peers;
    QStringList texts;
    std::unique_ptr<QWebSocketServer> server(makeServer(peers, texts));
    QVERIFY(server);

    const std::unique_ptr<RelayTransport> transport = open(server->serverUrl());
    // Each report holds the bytes written so far and then the frame's total size.
    QSignalSpy progress(transport.get(), &RelayTransport::sendProgress);
    transport->send(u"join"_s);
    // Waiting for join to arrive ensures the connection is open before the large sends.
    QTRY_COMPARE_WITH_TIMEOUT(texts.size(), 1, 5000);
    // Two large frames with a small one between them: each large one is reported in
    // the order sent, up to its whole size; the small one not at all.
    const QString first(3'000'000, u'a');
    // A frame of exactly progressFrameBytes is still reported, so that size already counts as
    // large.
    const QString second(RelayTransport::progressFrameBytes, u'b');
    transport->send(first);
    transport->send(u"small"_s);
    transport->send(second);
    // Four texts in all: join, first, small and second.
    QTRY_COMPARE_WITH_TIMEOUT(texts.size(), 4, 10000);
    // The last report must show the second frame complete, with written equal to its total.
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() &&
                                 progress.constLast().at(1).toLongLong() == second.size() &&
                                 progress.constLast().at(0).toLongLong() == second.size(),
                             5000);
    qint64 size = first.size();
    qint64 last = 0;
    bool firstDone = false;
    // Reports must belong to the first frame until one reaches its full size, and to the second
    // frame after that. written never moves backwards within a frame, and a report for small would
    // carry a total matching neither frame and fail the size check.
    for (const QList<QVariant> &report : std::as_const(progress)) {
        const qint64 written = report.at(0).toLongLong();
        QCOMPARE(report.at(1).toLongLong(), size);
        QVERIFY2(written >= last && written <= size, "progress goes forward within the frame");
        last = written;
        if (written == size && !firstDone) {
            firstDone = true;
            size = second.size();
            last = 0;
        }
    }
    QVERIFY(firstDone);
}

void TestWebSocketRelayTransport::largeIncomingFrameReportsItsArrival() {
    // The relay sends a large message as one frame, which QWebSocket hands over only once
    // it is all in: its arrival is told from the bytes waiting on the connection.
    HandMadePeer peer;
    QVERIFY(peer.listen());
    const std::unique_ptr<RelayTransport> transport = open(peer.url());
    QSignalSpy messages(transport.get(), &RelayTransport::messageReceived);
    QSignalSpy receiving(transport.get(), &RelayTransport::receiveProgress);
    transport->send(u"join"_s);
    QTRY_COMPARE_WITH_TIMEOUT(peer.texts, QStringList{u"join"_s}, 5000);

    // Half of the 4,000,000 bytes (2,000,000) is sent first, so the message cannot be complete
    // yet.
    const qint64 length = 4'000'000;
    // The same 64-bit-length, unmasked text header as in hugeFrameFailsAtItsHeader.
    QByteArray header("\x81\x7f", 2);
    for (int shift = 56; shift >= 0; shift -= 8) {
        header.append(char((quint64(length) >> shift) & 0xff));
    }
    peer.write(header + QByteArray(length / 2, 'x'));
    QTRY_VERIFY_WITH_TIMEOUT(!receiving.isEmpty(), 5000);
    // The reported count is the bytes arrived so far: at least progressFrameBytes with half of the
    // frame in, and never beyond the announced length.
    QVERIFY(receiving.constLast().at(0).toLongLong() >= RelayTransport::progressFrameBytes);
    QVERIFY(receiving.constLast().at(0).toLongLong() <= length);
    QCOMPARE(messages.size(), 0);
    // The remaining 2,000,000 bytes complete the frame, which is then delivered whole.
    peer.write(QByteArray(length - length / 2, 'x'));
    QTRY_COMPARE_WITH_TIMEOUT(messages.size(), 1, 5000);
    QCOMPARE(messages.constFirst().at(0).toString().size(), length);
}

void TestWebSocketRelayTransport::tlsIsVerified_data() {
    QTest::addColumn<QByteArray>("certifiedName");
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("connects");

    // Columns are the name put in the certificate, whether it is added as a CA, and whether the
    // join should arrive. The client always connects to localhost.
    QTest::newRow("trusted certificate for the host") << "localhost"_ba << true << true;
    QTest::newRow("untrusted issuer") << "localhost"_ba << false << false;
    QTest::newRow("certificate for another host") << "relay.example.com"_ba << true << false;
}

void TestWebSocketRelayTransport::tlsIsVerified() {
    QFETCH(QByteArray, certifiedName);
    QFETCH(bool, trusted);
    QFETCH(bool, connects);
    // The case is skipped when Qt has no TLS backend, before selfSigned is called.
    if (!QSslSocket::supportsSsl()) {
        QSKIP("no TLS backend");
    }

    const Pem pem = selfSigned(certifiedName.constData());
    const QSslCertificate certificate(pem.certificate, QSsl::Pem);
    QVERIFY(!certificate.isNull());

    QWebSocketServer server(u"relay"_s, QWebSocketServer::SecureMode);
    QSslConfiguration serverTls = QSslConfiguration::defaultConfiguration();
    serverTls.setLocalCertificate(certificate);
    serverTls.setPrivateKey(QSslKey(pem.key, QSsl::Ec, QSsl::Pem));
    // The server asks the client for no certificate, because only the client's check of the server
    // is under test.
    serverTls.setPeerVerifyMode(QSslSocket::VerifyNone);
    server.setSslConfiguration(serverTls);
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QStringList texts;
    connect(&server, &QWebSocketServer::newConnection, &server, [&] {
        QWebSocket *peer = server.nextPendingConnection();
        peer->setParent(&server); // goes with the server
        connect(peer, &QWebSocket::textMessageReceived, peer,
                [&texts](const QString &text) { texts.append(text); });
    });

    // The system's store plus, for the trusted rows, this run's certificate.
    const QSslConfiguration original = QSslConfiguration::defaultConfiguration();
    if (trusted) {
        QSslConfiguration withCa = original;
        withCa.addCaCertificate(certificate);
        // The CA is added to a copy, so original still holds the untouched configuration for
        // restoring.
        QSslConfiguration::setDefaultConfiguration(withCa);
    }
    const std::unique_ptr<RelayTransport> transport =
        open(QUrl(u"wss://localhost:%1/"_s.arg(server.serverPort())));
    // Restored right after open(), so the added CA reaches no later row or pass.
    QSslConfiguration::setDefaultConfiguration(original);

    QSignalSpy failed(transport.get(), &RelayTransport::failed);
    transport->send(u"join"_s);
    if (connects) {
        QTRY_COMPARE_WITH_TIMEOUT(texts, QStringList{u"join"_s}, 5000);
        QCOMPARE(failed.size(), 0);
    } else {
        // When verification fails, the transport reports failed and the join never reaches the
        // server.
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 5000);
        QVERIFY(texts.isEmpty());
    }
}

// Runs the whole class twice with the same arguments, direct pass first, then threaded. The exit
// code is the sum of failures from both passes.
int main(int argc, char *argv[]) {
    // A QCoreApplication provides the event loop that the sockets and the QTRY waits need, without
    // any GUI.
    QCoreApplication app(argc, argv);
    TestWebSocketRelayTransport direct(false);
    TestWebSocketRelayTransport threaded(true);
    const int failedDirect = QTest::qExec(&direct, argc, argv);
    return failedDirect + QTest::qExec(&threaded, argc, argv);
}
#include "tst_websocket_relay_transport.moc"
