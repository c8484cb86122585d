// What a connection may do before its join, checked against a real relay: a header
// that announces more than a join closes it at once, and one that does not join in
// time is dropped, whatever it has sent by then.

#include "relay_fixture.h"

#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace dovrel::relaytest;

namespace {

/// The first frame of a message that goes on in another frame.
QByteArray unfinishedFrame(const QByteArray &payload) {
    QByteArray frame = clientFrame(0x1, payload);
    frame[0] = char(0x01); // text, FIN clear
    return frame;
}

/// A peer that upgrades, sends `bytes` and then neither reads nor closes: whatever
/// the relay sends it (a close frame, its end of the connection) goes unanswered.
class SilentPeer {
public:
    explicit SilentPeer(quint16 port) {
        _fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            return;
        }
        const QByteArray request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\n"
                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                   "Sec-WebSocket-Version: 13\r\n\r\n";
        sendAll(request);
        // The answer to the handshake, byte by byte so that nothing after it is taken.
        QByteArray answer;
        char byte = 0;
        while (!answer.endsWith("\r\n\r\n") && ::recv(_fd, &byte, 1, 0) == 1) {
            answer.append(byte);
        }
        _upgraded = answer.startsWith("HTTP/1.1 101");
    }
    ~SilentPeer() { ::close(_fd); }
    SilentPeer(const SilentPeer &) = delete;
    SilentPeer &operator=(const SilentPeer &) = delete;

    [[nodiscard]] bool upgraded() const { return _upgraded; }
    void sendAll(const QByteArray &bytes) {
        for (qsizetype sent = 0; sent < bytes.size();) {
            const auto n =
                ::send(_fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += n;
        }
    }

private:
    int _fd = -1;
    bool _upgraded = false;
};

} // namespace

class TestRelayJoin : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void connectionBeforeItsJoin_data() {
        QTest::addColumn<QString>("joinTimeout");
        QTest::addColumn<QByteArray>("sent"); // after the opening handshake
        QTest::addColumn<bool>("closed");     // within a few seconds
        QTest::addColumn<QByteArray>("logged");
        const QByteArray join = clientFrame(
            0x1, QStringLiteral(R"({"type":"join","room":"%1"})").arg(roomToken('J')).toUtf8());
        const QByteArray tooBig = "first message was over 1024 bytes";
        const QByteArray neverJoined = "dropped a connection that never joined";
        // clang-format off
        QTest::newRow("header one byte over the join limit") << QStringLiteral("60s") << clientFrame(0x1, {}, 1025) << true << tooBig;
        QTest::newRow("header of a 64 MiB frame")            << QStringLiteral("60s") << clientFrame(0x1, {}, 64ull << 20) << true << tooBig;
        QTest::newRow("second fragment's header over it")    << QStringLiteral("60s") << unfinishedFrame(QByteArray(600, ' ')) + clientFrame(0x0, {}, 600) << true << tooBig;
        QTest::newRow("header within the limit, no payload") << QStringLiteral("1s") << clientFrame(0x1, {}, 1024) << true << neverJoined;
        QTest::newRow("nothing sent")                         << QStringLiteral("1s") << QByteArray() << true << neverJoined;
        QTest::newRow("join in time")                         << QStringLiteral("1s") << join << false << QByteArray();
        // clang-format on
    }

    void connectionBeforeItsJoin() {
        QFETCH(QString, joinTimeout);
        QFETCH(QByteArray, sent);
        QFETCH(bool, closed);
        QFETCH(QByteArray, logged);
        RelayProcess relay;
        QVERIFY(relay.start({QStringLiteral("--join-timeout"), joinTimeout}));
        RawPeer peer;
        QVERIFY(peer.open(relay.port()).startsWith("HTTP/1.1 101"));
        peer.send(sent);
        if (closed) {
            QVERIFY(peer.waitDropped(5000));
            QTRY_VERIFY_WITH_TIMEOUT(relay.log().contains(logged), 5000);
            if (logged != "dropped a connection that never joined") {
                QVERIFY(!relay.log().contains("dropped a connection that never joined"));
            }
        } else {
            // Twice the time-out: a joined connection is not timed out at all.
            QTest::qWait(2000);
            QVERIFY(peer.isOpen());
            QVERIFY(peer.socket().readAll().contains("\"history\""));
            QVERIFY(!relay.log().contains("never joined"));
        }
    }

    // The relay lets go of a connection whose first frame is announced too large at
    // once, without waiting for the peer to read the close or to close its own end.
    void oversizedHeaderFromAPeerThatNeverCloses_data() {
        QTest::addColumn<QByteArray>("sent");
        // clang-format off
        QTest::newRow("header of a 2 KiB frame")  << clientFrame(0x1, {}, 2048);
        QTest::newRow("header of a 64 MiB frame") << clientFrame(0x1, {}, 64ull << 20);
        // clang-format on
    }

    void oversizedHeaderFromAPeerThatNeverCloses() {
        QFETCH(QByteArray, sent);
        RelayProcess relay;
        // A join deadline far off, so that only the header can be what closes it.
        QVERIFY(relay.start({QStringLiteral("--join-timeout"), QStringLiteral("60s")}));
        const QString connections = QStringLiteral("dovrel_relay_connections");
        SilentPeer peer(relay.port());
        QVERIFY(peer.upgraded());
        QTRY_COMPARE_WITH_TIMEOUT(metric(relay, connections), 1, 5000);
        peer.sendAll(sent);
        QTRY_COMPARE_WITH_TIMEOUT(metric(relay, connections), 0, 1500);
        QVERIFY(relay.log().contains("first message was over 1024 bytes"));
    }
};

QTEST_GUILESS_MAIN(TestRelayJoin)
#include "tst_relay_join.moc"
