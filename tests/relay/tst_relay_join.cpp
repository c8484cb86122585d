// What a connection may do before its join, checked against a real relay: a header
// that announces more than a join closes it at once, and one that does not join in
// time is dropped, whatever it has sent by then.

#include "relay_fixture.h"

#include <QTest>

using namespace dovrel::relaytest;

namespace {

/// The first frame of a message that goes on in another frame.
QByteArray unfinishedFrame(const QByteArray &payload) {
    QByteArray frame = clientFrame(0x1, payload);
    frame[0] = char(0x01); // text, FIN clear
    return frame;
}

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
};

QTEST_GUILESS_MAIN(TestRelayJoin)
#include "tst_relay_join.moc"
