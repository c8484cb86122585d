// The relay's protocol, checked from the outside: real relay processes and real
// WebSocket clients on 127.0.0.1. Every case runs against one relay, and again against
// two relays sharing one Redis with the members of each room spread over both, and again
// against two relays on a Redis Cluster.

#include "redis_cluster_fixture.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel::relaytest;

namespace {

/// The watermark as the desktop client writes it: milliseconds, and microseconds only
/// when they are not zero.
QString clientWatermark(const QString &relayTimestamp) {
    // relayTimestamp: YYYY-MM-DDTHH:MM:SS.ffffffZ
    const QString base = relayTimestamp.left(23);
    // Relay stamps carry six fraction digits: left(23) keeps date, time and the first three,
    // mid(23, 3) the next three, so a fraction of .123000Z becomes .123Z and .123456Z stays
    // .123456Z.
    const QString micros = relayTimestamp.mid(23, 3);
    return micros == QStringLiteral("000") ? base + QLatin1Char('Z')
                                           : base + micros + QLatin1Char('Z');
}

// A delete request: the hashes to remove and the watermark that bounds them.
QJsonObject deleteMessage(const QStringList &hashes, const QString &before) {
    return QJsonObject{{typeKey, QStringLiteral("delete")},
                       {QStringLiteral("hashes"), QJsonArray::fromStringList(hashes)},
                       {QStringLiteral("before"), before}};
}

// A clear request, bounded by the watermark alone.
QJsonObject clearMessage(const QString &before) {
    return QJsonObject{{typeKey, QStringLiteral("clear")}, {QStringLiteral("before"), before}};
}

/// A WebSocket client made by hand over TCP: it completes the opening handshake and
/// then reads only when told to, and never answers a ping.
class RawClient {
public:
    // Joins a room and then reads nothing: the read buffer is capped at 4096 bytes, so once it is
    // full QTcpSocket stops taking data from the kernel and the relay's writes back up.
    bool open(quint16 port, const QString &room) {
        _socket.setReadBufferSize(4096);
        _socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (!_socket.waitForConnected(5000)) {
            return false;
        }
        // Only the 101 status of the reply is checked; the accept value is not verified.
        _socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n");
        QByteArray response;
        if (!QTest::qWaitFor(
                [&] {
                    response += _socket.readAll();
                    // Waits for the end of the reply headers; any bytes after them stay in
                    // response and are discarded with it.
                    return response.contains("\r\n\r\n");
                },
                5000) ||
            !response.startsWith("HTTP/1.1 101")) {
            return false;
        }
        // The room goes into the JSON unescaped, so it must hold no quote or backslash.
        const QByteArray join = QStringLiteral(R"({"type":"join","room":"%1"})").arg(room).toUtf8();
        // A masked client text frame; the mask is zero, so the payload goes as it is.
        QByteArray frame;
        frame.append(char(0x81));
        // Mask bit plus a seven-bit length, which holds at most 125 bytes; the JSON around the
        // room is 25 bytes, so a room of up to 100 characters fits.
        frame.append(char(0x80 | join.size()));
        // An all-zero masking key leaves the payload unchanged by the XOR, so join is written as
        // is.
        frame.append(QByteArray(4, '\0'));
        frame.append(join);
        // The answer to the join is left unread and starts filling the capped buffer.
        _socket.write(frame);
        return true;
    }
    QTcpSocket &socket() { return _socket; }

private:
    QTcpSocket _socket;
};

} // namespace

// Runs every slot against _nodeCount relay nodes started in initTestCase and kept until
// cleanupTestCase, on a Redis Cluster when a cluster pointer is given. Most slots share these
// nodes through url(member) with distinct room tokens; slots that need start flags build their own
// RelayNodes through startNodes.
class TestRelayProtocol : public QObject {
    Q_OBJECT

public:
    explicit TestRelayProtocol(int nodeCount = 1, RedisCluster *cluster = nullptr)
        : _nodeCount(nodeCount)
        , _cluster(cluster) {}

private:
    const int _nodeCount;
    // Not owned here; main creates it and it outlives the test object.
    RedisCluster *const _cluster;
    RelayNodes _nodes;

    QUrl url(int member) const { return _nodes.url(member); }
    // Without a cluster the flags go straight to RelayNodes::start; with one, every master is
    // flushed first, and a master that does not answer OK makes the start fail.
    [[nodiscard]] bool startNodes(RelayNodes &nodes, const QStringList &flags) const {
        if (!_cluster) {
            return nodes.start(_nodeCount, flags);
        }
        // Nodes started apart find the cluster empty, as they would find a Redis of their
        // own; the suite's rooms differ from one case to the next.
        for (const int master : _cluster->masters()) {
            if (_cluster->cli(master, {QStringLiteral("FLUSHALL")}).trimmed() != "OK") {
                return false;
            }
        }
        return nodes.start(_nodeCount, flags, _cluster->url());
    }

private Q_SLOTS:
    void initTestCase() {
        if (_cluster) {
            // The cluster must be up before the nodes connect to it.
            QVERIFY(_cluster->start());
            QVERIFY(_nodes.start(_nodeCount, {}, _cluster->url()));
            // Routed by slot, not sent to the first node named as to a lone server.
            QVERIFY(_nodes.log().contains("redis: a cluster of 3 masters"));
            return;
        }
        QVERIFY(_nodes.start(_nodeCount));
    }
    // Nodes stop before the cluster they are connected to.
    void cleanupTestCase() {
        _nodes.stop();
        if (_cluster) {
            _cluster->stop();
        }
    }

    // Even an empty room answers with a clips array, empty, rather than omitting it.
    void joinAnswersHistoryEvenWhenEmpty() {
        Client client(url(0));
        const auto history = client.join(roomToken('a'));
        QCOMPARE(typeOf(history), QStringLiteral("history"));
        QVERIFY(history.value(QStringLiteral("clips")).isArray());
        QCOMPARE(history.value(QStringLiteral("clips")).toArray().size(), 0);
    }

    // Each row gives the hashes a joining device says it holds and which of the room's three clips
    // come back as references; 19 unknown hashes plus one known still fit in a join, while one
    // more known hash makes it too big and the connection closes.
    void joinNamingHeldClips_data() {
        QTest::addColumn<QStringList>("held");       // listed in the join; none: no list at all
        QTest::addColumn<QStringList>("referenced"); // of the room's three, sent by reference
        QTest::addColumn<bool>("closed");
        const QString one = clipHash('1'), two = clipHash('2'), three = clipHash('3');
        QStringList unknown;
        // Seeds 'A' to 'S', 19 hashes that no room holds.
        for (char seed = 'A'; seed < 'A' + 19; ++seed) {
            unknown.append(clipHash(seed));
        }
        // clang-format off
        QTest::newRow("no list")                 << QStringList()                        << QStringList()           << false;
        QTest::newRow("one of three")            << QStringList{two}                     << QStringList{two}        << false;
        QTest::newRow("all three")               << QStringList{three, one, two}         << QStringList{one, two, three} << false;
        QTest::newRow("unknown fingerprints")    << QStringList{clipHash('9'), clipHash('8')} << QStringList()      << false;
        // An entry that is not a hash is skipped, not fatal.
        QTest::newRow("non-hashes ignored")      << QStringList{QStringLiteral("x"), one} << QStringList{one}       << false;
        QTest::newRow("longest list that fits")  << unknown + QStringList{one}            << QStringList{one}       << false;
        QTest::newRow("over the join's size")    << unknown + QStringList{one, two}       << QStringList()          << true;
        // clang-format on
    }

    // Builds a room of clips 1, 2 and 3, records the full history as a plain join sees it, then
    // joins again with the row's held list and compares clip by clip.
    void joinNamingHeldClips() {
        QFETCH(QStringList, held);
        QFETCH(QStringList, referenced);
        QFETCH(bool, closed);
        // Static, so it carries on through the two-node and cluster runs too: '0' to '6' in the
        // first run, '7' onwards later, always new rooms.
        static char seed = '0'; // a fresh room for each row
        const QString room = roomToken(seed++);
        Client writer(url(0));
        QCOMPARE(typeOf(writer.join(room)), QStringLiteral("history"));
        for (char clip : {'1', '2', '3'}) {
            // Each ciphertext is 64 copies of the clip's seed character, so the three full clips
            // differ in content.
            writer.send(clipMessage(clipMap(clipHash(clip), QString(64, QLatin1Char(clip)))));
            QCOMPARE(typeOf(writer.next()), QStringLiteral("clip"));
        }
        // A temporary client on member 1 gives the reference history and is gone at the end of the
        // statement.
        const auto full = Client(url(1)).join(room).value(QStringLiteral("clips")).toArray();
        QCOMPARE(full.size(), 3);

        Client device(url(1));
        // The join is built by hand so it can carry held, so the connection must be open before it
        // is sent.
        QVERIFY(device.waitConnected());
        QJsonObject join{{QStringLiteral("type"), QStringLiteral("join")},
                         {QStringLiteral("room"), room}};
        if (!held.isEmpty()) {
            join.insert(QStringLiteral("held"), QJsonArray::fromStringList(held));
        }
        device.send(join);
        if (closed) {
            QVERIFY(device.waitClosed());
            return;
        }
        const auto answer = device.next();
        QCOMPARE(typeOf(answer), QStringLiteral("history"));
        const auto clips = answer.value(QStringLiteral("clips")).toArray();
        QCOMPARE(hashesOf(clips), hashesOf(full)); // same clips, same order
        for (qsizetype i = 0; i < clips.size(); ++i) {
            const auto clip = clips[i].toObject();
            const auto fullClip = full[i].toObject();
            if (referenced.contains(clip.value(QStringLiteral("hash")).toString())) {
                // A held clip comes back as hash, timestamp and held: true only; comparing whole
                // objects rejects any extra field.
                const QJsonObject reference{
                    {QStringLiteral("hash"), fullClip.value(QStringLiteral("hash"))},
                    {QStringLiteral("timestamp"), fullClip.value(QStringLiteral("timestamp"))},
                    {QStringLiteral("held"), true}};
                QCOMPARE(clip, reference);
            } else {
                QCOMPARE(clip, fullClip);
            }
        }
        // A member that joined with a list gets the room's later clips in full.
        writer.send(clipMessage(clipMap(clipHash('4'))));
        // Clip 4 arrives with its full ciphertext, not as a reference.
        QCOMPARE(clipOf(device.next()).value(QStringLiteral("ciphertext")).toString(),
                 QStringLiteral("Y2lwaGVy"));
    }

    // a and b share room b on members 0 and 1; other is in room c.
    void clipReachesEveryMemberAndOnlyItsRoom() {
        Client a(url(0)), b(url(1)), other(url(1));
        QCOMPARE(typeOf(a.join(roomToken('b'))), QStringLiteral("history"));
        QCOMPARE(typeOf(b.join(roomToken('b'))), QStringLiteral("history"));
        QCOMPARE(typeOf(other.join(roomToken('c'))), QStringLiteral("history"));

        const auto sent = clipMap(clipHash('1'));
        a.send(clipMessage(sent));
        for (Client *member : {&a, &b}) {
            const auto message = member->next();
            QCOMPARE(typeOf(message), QStringLiteral("clip"));
            auto clip = clipOf(message);
            // take() removes the relay-added timestamp, which must have six fraction digits and a
            // Z, so the rest compares equal to the clip as sent.
            QVERIFY(
                QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$)"))
                    .match(clip.take(QStringLiteral("timestamp")).toString())
                    .hasMatch());
            QCOMPARE(clip, sent);
        }
        // The other room hears nothing of it: its own clip is the next thing it receives.
        other.send(clipMessage(clipMap(clipHash('2'))));
        QCOMPARE(clipOf(other.next()).value(QStringLiteral("hash")).toString(), clipHash('2'));

        Client late(url(1));
        const auto history = late.join(roomToken('b'));
        // A member joining late finds clip 1 in its history.
        QCOMPARE(hashesOf(history.value(QStringLiteral("clips")).toArray()),
                 QStringList{clipHash('1')});
        // Nothing further reached b, not even a trace of the late join.
        QCOMPARE(b.pending(), 0);
    }

    // Hashes 1, 2, 1: the repeat is stored again at the end with a newer stamp, so history lists 2
    // then 1, and 1 carries the third stamp.
    void sameHashMovesToTheEndWithAGrowingTimestamp() {
        Client a(url(0));
        (void)a.join(roomToken('d'));
        QStringList stamps;
        for (char seed : {'1', '2', '1'}) {
            a.send(clipMessage(clipMap(clipHash(seed))));
            stamps.append(timestampOf(a.next()));
        }
        // Stamps are fixed-width text with six fraction digits, so string order is time order.
        QVERIFY(stamps[0] < stamps[1]);
        QVERIFY(stamps[1] < stamps[2]);
        Client b(url(1));
        const auto clips = b.join(roomToken('d')).value(QStringLiteral("clips")).toArray();
        QCOMPARE(hashesOf(clips), (QStringList{clipHash('2'), clipHash('1')}));
        QCOMPARE(clips.last().toObject().value(QStringLiteral("timestamp")).toString(), stamps[2]);
    }

    // The second argument of clipMessage marks a resend; for a stored hash the sender gets only an
    // ack and b nothing, while a resend of an unknown hash is broadcast like a new clip.
    void resendOfAStoredClipIsOnlyAcknowledged() {
        Client a(url(0)), b(url(1));
        (void)a.join(roomToken('e'));
        (void)b.join(roomToken('e'));
        a.send(clipMessage(clipMap(clipHash('1'))));
        QCOMPARE(typeOf(a.next()), QStringLiteral("clip"));
        QCOMPARE(typeOf(b.next()), QStringLiteral("clip"));

        a.send(clipMessage(clipMap(clipHash('1')), true));
        const auto ack = a.next();
        QCOMPARE(typeOf(ack), QStringLiteral("ack"));
        QCOMPARE(ack.value(QStringLiteral("hash")).toString(), clipHash('1'));

        // A resend the relay has not stored is a new clip for everybody.
        a.send(clipMessage(clipMap(clipHash('2')), true));
        // b's next message is clip 2, so the acknowledged resend of clip 1 never reached it.
        const auto fresh = b.next();
        QCOMPARE(typeOf(fresh), QStringLiteral("clip"));
        QCOMPARE(clipOf(fresh).value(QStringLiteral("hash")).toString(), clipHash('2'));
        QCOMPARE(clipOf(a.next()).value(QStringLiteral("hash")).toString(), clipHash('2'));
    }

    // A device that lost its connection after the relay stored its clip resends it on
    // rejoin; if the clip was removed meanwhile, it must not come back. A copy sent
    // afresh is the user copying it again, and goes through.
    void resendOfARemovedClipIsOnlyAcknowledged_data() {
        QTest::addColumn<bool>("byClear");
        QTest::newRow("deleted") << false;
        QTest::newRow("cleared") << true;
    }

    // Stores clip 1, removes it by delete or by clear at its own stamp, then resends it marked as
    // a resend: the sender gets only an ack and a late joiner finds the room empty. A copy sent
    // without the mark is stored and broadcast again.
    void resendOfARemovedClipIsOnlyAcknowledged() {
        QFETCH(bool, byClear);
        const QString room = roomToken(byClear ? 'K' : 'J');
        Client a(url(0)), b(url(1));
        (void)a.join(room);
        (void)b.join(room);
        a.send(clipMessage(clipMap(clipHash('1'))));
        const auto stored = a.next();
        QCOMPARE(typeOf(stored), QStringLiteral("clip"));
        QCOMPARE(typeOf(b.next()), QStringLiteral("clip"));
        // The watermark equals the clip's own stamp and still removes it, so the bound includes
        // clips stamped at the watermark.
        const QString watermark = clientWatermark(timestampOf(stored));
        b.send(byClear ? clearMessage(watermark) : deleteMessage({clipHash('1')}, watermark));
        QCOMPARE(typeOf(a.next()), byClear ? QStringLiteral("cleared") : QStringLiteral("deleted"));
        (void)b.next();

        a.send(clipMessage(clipMap(clipHash('1')), true));
        const auto ack = a.next();
        QCOMPARE(typeOf(ack), QStringLiteral("ack"));
        QCOMPARE(ack.value(QStringLiteral("hash")).toString(), clipHash('1'));
        Client late(url(1));
        QVERIFY(late.join(room).value(QStringLiteral("clips")).toArray().isEmpty());

        // After this final echo, b.pending() of 0 shows the earlier resend was never broadcast.
        a.send(clipMessage(clipMap(clipHash('1'))));
        QCOMPARE(typeOf(a.next()), QStringLiteral("clip"));
        QCOMPARE(typeOf(b.next()), QStringLiteral("clip"));
        QCOMPARE(b.pending(), 0); // the resend was never broadcast
    }

    // Clip 1 at t1, clip 2 at t2; b sends clip 1 again, moving it to t3 after t2. a deletes 1 and
    // 2 before t2: only clip 2 is that old, so only it is removed and reported, and a, the
    // requester, then gets a history showing clip 1.
    void deleteKeepsACopyMadeAfterTheWatermark() {
        Client a(url(0)), b(url(1));
        (void)a.join(roomToken('f'));
        (void)b.join(roomToken('f'));
        a.send(clipMessage(clipMap(clipHash('1'))));
        const QString first = timestampOf(a.next());
        (void)b.next();
        a.send(clipMessage(clipMap(clipHash('2'))));
        const QString second = timestampOf(a.next());
        (void)b.next();

        // B copies the first content again; A deletes it with its older view.
        b.send(clipMessage(clipMap(clipHash('1'))));
        (void)a.next();
        (void)b.next();
        a.send(deleteMessage({clipHash('1'), clipHash('2')}, clientWatermark(second)));
        for (Client *member : {&a, &b}) {
            const auto deleted = member->next();
            QCOMPARE(typeOf(deleted), QStringLiteral("deleted"));
            QCOMPARE(deleted.value(QStringLiteral("hashes")).toArray(), QJsonArray{clipHash('2')});
        }
        // The requester is shown the copy that survived; the others keep theirs.
        const auto history = a.next();
        QCOMPARE(typeOf(history), QStringLiteral("history"));
        QCOMPARE(hashesOf(history.value(QStringLiteral("clips")).toArray()),
                 QStringList{clipHash('1')});
        // b's next message is its own clip 3, so b received no history.
        b.send(clipMessage(clipMap(clipHash('3'))));
        QCOMPARE(typeOf(b.next()), QStringLiteral("clip"));
        Q_UNUSED(first);
    }

    // Three ways to write the same bound: the client's short form, the relay's six-digit form, and
    // whole seconds one second later; each must delete the clip.
    void deleteWatermarkFormats_data() {
        QTest::addColumn<int>("shape");
        // clang-format off
        QTest::newRow("client form (millis, micros when set)") << 0;
        QTest::newRow("always six digits")                     << 1;
        QTest::newRow("whole seconds, one second later")       << 2;
        // clang-format on
    }

    void deleteWatermarkFormats() {
        QFETCH(int, shape);
        Client a(url(0));
        (void)a.join(roomToken(char('g' + shape)));
        // Rooms 'g', 'h' and 'i', one per row.
        a.send(clipMessage(clipMap(clipHash('1'))));
        const QString stamp = timestampOf(a.next());
        QString before;
        switch (shape) {
        case 0:
            before = clientWatermark(stamp);
            break;
        case 1:
            before = stamp;
            break;
        default: {
            // Keeps the first 19 characters, date and time to the second, and adds a second: a
            // stamp at :05.123456Z becomes :06Z with no fraction.
            auto next = QDateTime::fromString(stamp.left(19), Qt::ISODate);
            // The parsed time has no offset and is read as local time; setting UTC keeps the
            // wall-clock values and makes toString end in Z.
            next.setTimeSpec(Qt::UTC);
            before = next.addSecs(1).toString(Qt::ISODate);
            break;
        }
        }
        a.send(deleteMessage({clipHash('1')}, before));
        const auto deleted = a.next();
        QCOMPARE(typeOf(deleted), QStringLiteral("deleted"));
        QCOMPARE(deleted.value(QStringLiteral("hashes")).toArray(), QJsonArray{clipHash('1')});
    }

    // Clear at clip 1's stamp removes clip 1 only; every member gets "cleared" and then a history
    // of the survivors, here clip 2.
    void clearSendsTheSurvivorsToEveryone() {
        Client a(url(0)), b(url(1));
        (void)a.join(roomToken('k'));
        (void)b.join(roomToken('k'));
        a.send(clipMessage(clipMap(clipHash('1'))));
        const QString first = timestampOf(a.next());
        (void)b.next();
        a.send(clipMessage(clipMap(clipHash('2'))));
        (void)a.next();
        (void)b.next();

        a.send(clearMessage(clientWatermark(first)));
        for (Client *member : {&a, &b}) {
            QCOMPARE(typeOf(member->next()), QStringLiteral("cleared"));
            const auto history = member->next();
            QCOMPARE(typeOf(history), QStringLiteral("history"));
            QCOMPARE(hashesOf(history.value(QStringLiteral("clips")).toArray()),
                     QStringList{clipHash('2')});
        }

        // Clearing everything: "cleared" alone, then the room is empty.
        a.send(clearMessage(QStringLiteral("2999-01-01T00:00:00Z")));
        QCOMPARE(typeOf(b.next()), QStringLiteral("cleared"));
        QCOMPARE(typeOf(a.next()), QStringLiteral("cleared"));
        // After a clear that leaves nothing, b's next message is this clip, so no empty history
        // followed "cleared".
        a.send(clipMessage(clipMap(clipHash('3'))));
        QCOMPARE(typeOf(b.next()), QStringLiteral("clip"));
        Client late(url(1));
        QCOMPARE(hashesOf(late.join(roomToken('k')).value(QStringLiteral("clips")).toArray()),
                 QStringList{clipHash('3')});
    }

    // A valid hash with a bad member is refused with a reject naming it and the connection stays;
    // a bad hash, or a clip that is not an object, closes with a policy violation.
    void refusedClips_data() {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<bool>("rejected"); // false: the connection is closed
        const QString hash = clipHash('9');
        const auto withClip = [](const QJsonObject &clip) {
            return QString::fromUtf8(
                QJsonDocument(clipMessage(clip)).toJson(QJsonDocument::Compact));
        };
        // Three variants of one valid clip: mime removed, ciphertext a number, device null.
        auto missing = clipMap(hash);
        missing.remove(QStringLiteral("mime"));
        auto number = clipMap(hash);
        number.insert(QStringLiteral("ciphertext"), 42);
        auto nullDevice = clipMap(hash);
        nullDevice.insert(QStringLiteral("device"), QJsonValue::Null);
        // clang-format off
        QTest::newRow("member missing")       << withClip(missing)                              << true;
        QTest::newRow("member not a string")  << withClip(number)                               << true;
        QTest::newRow("member null")          << withClip(nullDevice)                           << true;
        // The first 40 characters of a valid hash.
        QTest::newRow("hash too short")       << withClip(clipMap(hash.left(40)))               << false;
        QTest::newRow("hash not base64")      << withClip(clipMap(QString(44, QLatin1Char('*')))) << false;
        QTest::newRow("no clip object")       << QStringLiteral(R"({"type":"clip","clip":"x"})") << false;
        // clang-format on
    }

    void refusedClips() {
        QFETCH(QString, frame);
        QFETCH(bool, rejected);
        Client a(url(1));
        (void)a.join(roomToken('m'));
        a.sendRaw(frame);
        if (rejected) {
            const auto reject = a.next();
            QCOMPARE(typeOf(reject), QStringLiteral("reject"));
            QCOMPARE(reject.value(QStringLiteral("hash")).toString(), clipHash('9'));
        } else {
            QVERIFY(a.waitClosed());
            QCOMPARE(a.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
        }
    }

    // Own nodes with a 64 KiB frame limit, 65536 bytes.
    void oversizedClips() {
        RelayNodes relay;
        QVERIFY(startNodes(relay, {QStringLiteral("--max-frame-bytes"), QStringLiteral("64KiB")}));
        Client a(relay.url(1));
        (void)a.join(roomToken('n'));
        // 70 × 1024 = 71680 characters, over the limit on its own.
        const QString big(70 * 1024, QLatin1Char('A'));
        a.send(clipMessage(clipMap(clipHash('5'), big)));
        const auto reject = a.next();
        QCOMPARE(typeOf(reject), QStringLiteral("reject"));
        QCOMPARE(reject.value(QStringLiteral("hash")).toString(), clipHash('5'));
        // Just under the limit still goes through.
        a.send(clipMessage(clipMap(clipHash('6'), QString(60 * 1024, QLatin1Char('A')))));
        // 61440 characters of ciphertext plus the JSON around them stay under 65536.
        QCOMPARE(typeOf(a.next()), QStringLiteral("clip"));
        // Too large and no hash to name: closed.
        a.sendRaw(QStringLiteral(R"({"type":"clip","x":"%1"})").arg(big));
        // With no hash to name in a reject, the relay closes with 1009, too much data.
        QVERIFY(a.waitClosed());
        QCOMPARE(a.closeCode(), QWebSocketProtocol::CloseCodeTooMuchData);
    }

    // Four malformed frames are counted: text that is not JSON, a JSON array, a delete whose
    // hashes is a string, and a binary frame; the clip still goes through, and the fifth, a clear
    // with an unparseable watermark, exceeds the limit of 4 and closes.
    void malformedFramesAreIgnoredUntilTooMany() {
        RelayNodes relay;
        QVERIFY(startNodes(relay, {QStringLiteral("--max-bad-frames"), QStringLiteral("4")}));
        Client a(relay.url(1));
        (void)a.join(roomToken('p'));
        a.sendRaw(QStringLiteral("not json"));
        a.sendRaw(QStringLiteral("[1,2]"));
        a.sendRaw(
            QStringLiteral(R"({"type":"delete","hashes":"x","before":"2026-01-01T00:00:00Z"})"));
        a.sendBinary(QByteArray("\x01\x02", 2));
        // Unknown types are not mistakes: they do not count.
        a.sendRaw(QStringLiteral(R"({"type":"future-feature"})"));
        a.sendRaw(QStringLiteral(R"({"type":"future-feature"})"));
        a.send(clipMessage(clipMap(clipHash('1'))));
        QCOMPARE(typeOf(a.next()), QStringLiteral("clip"));
        QVERIFY(!a.isClosed());
        // Fresh nodes, so the counter holds exactly the four frames above.
        QCOMPARE(relay.metric(QStringLiteral("dovrel_relay_bad_frames_total")), 4);

        a.sendRaw(QStringLiteral(R"({"type":"clear","before":"someday"})"));
        QVERIFY(a.waitClosed());
        QCOMPARE(a.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    }

    // Each row is a first frame that is not a valid join; every one must close with a policy
    // violation.
    void joinIsRequiredFirst_data() {
        QTest::addColumn<QString>("frame");
        // clang-format off
        QTest::newRow("clip first")        << QString::fromUtf8(QJsonDocument(clipMessage(clipMap(clipHash('1')))).toJson(QJsonDocument::Compact));
        QTest::newRow("not json")          << QStringLiteral("hello");
        QTest::newRow("token too short")   << QStringLiteral(R"({"type":"join","room":"abc="})");
        QTest::newRow("token not url-safe") << QStringLiteral(R"({"type":"join","room":"%1"})").arg(clipHash('\xfb'));
        // A room token whose last character is replaced by 'A'.
        QTest::newRow("token unpadded")    << QStringLiteral(R"({"type":"join","room":"%1"})").arg(roomToken('q').left(43) + QLatin1Char('A'));
        QTest::newRow("room not a string") << QStringLiteral(R"({"type":"join","room":7})");
        // clang-format on
    }

    void joinIsRequiredFirst() {
        QFETCH(QString, frame);
        Client a(url(1));
        QVERIFY(a.waitConnected());
        a.sendRaw(frame);
        QVERIFY(a.waitClosed());
        QCOMPARE(a.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
    }

    // Rooms limited to two connections, all three clients on member 0: the third join gets no
    // history and a policy-violation close, while a join to another room on member 1 still works.
    void fullRoomRefusesAJoin() {
        RelayNodes relay;
        QVERIFY(startNodes(relay, {QStringLiteral("--room-max-connections"), QStringLiteral("2")}));
        Client a(relay.url(0)), b(relay.url(0)), c(relay.url(0)), elsewhere(relay.url(1));
        QCOMPARE(typeOf(a.join(roomToken('r'))), QStringLiteral("history"));
        QCOMPARE(typeOf(b.join(roomToken('r'))), QStringLiteral("history"));
        QVERIFY(c.join(roomToken('r')).isEmpty());
        QVERIFY(c.waitClosed());
        QCOMPARE(c.closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
        QCOMPARE(typeOf(elsewhere.join(roomToken('s'))), QStringLiteral("history"));
        // A place frees up when a member leaves.
        a.socket().close();
        QVERIFY(a.waitClosed());
        // The relay notices the departure asynchronously, so each retry makes a new client and
        // joins until the answer is a history.
        QTRY_COMPARE_WITH_TIMEOUT(
            [&] {
                Client d(relay.url(0));
                return typeOf(d.join(roomToken('r')));
            }(),
            QStringLiteral("history"), 5000);
    }

    // A RawClient that joins and then stalls, and a sender on another member, with each
    // connection's send queue capped at 256 KiB.
    void slowReceiverIsDroppedWithoutHoldingUpTheRoom() {
        RelayNodes relay;
        QVERIFY(
            startNodes(relay, {QStringLiteral("--max-queued-bytes"), QStringLiteral("256KiB")}));
        RawClient slow;
        QVERIFY(slow.open(relay.node(0).port(), roomToken('t')));
        Client sender(relay.url(1));
        (void)sender.join(roomToken('t'));
        // Both connections must be counted before the burst starts.
        QTRY_COMPARE_WITH_TIMEOUT(relay.metric(QStringLiteral("dovrel_relay_connections")), 2,
                                  5000);
        // Far more than the socket buffers and the queue can hold for a reader that
        // reads nothing; every clip still comes back to its sender.
        const QString payload(512 * 1024, QLatin1Char('B'));
        // 48 clips of 512 KiB, 24 MiB in all; the sender's echo arrives for each, so the room
        // keeps moving while the stalled client falls behind.
        for (int i = 0; i < 48; ++i) {
            sender.send(clipMessage(clipMap(clipHash(char(i)), payload)));
            QCOMPARE(typeOf(sender.next()), QStringLiteral("clip"));
        }
        // Exactly one slow-receiver drop: the stalled client.
        QTRY_COMPARE_WITH_TIMEOUT(
            relay.metric(QStringLiteral(R"(dovrel_relay_drops_total{reason="slow_receiver"})")), 1,
            5000);
        // A size of 0 means unlimited, so the socket drains what the kernel held and then sees the
        // relay's close.
        slow.socket().setReadBufferSize(0);
        QTRY_VERIFY_WITH_TIMEOUT(slow.socket().state() == QAbstractSocket::UnconnectedState, 5000);
    }

    // Pings every 50 ms, with 300 ms allowed for each pong.
    void silentPeerIsDroppedWhileAnAnsweringOneStays() {
        RelayNodes relay;
        QVERIFY(startNodes(relay, {QStringLiteral("--ping-interval"), QStringLiteral("50ms"),
                                   QStringLiteral("--pong-timeout"), QStringLiteral("300ms")}));
        Client answering(relay.url(0));
        (void)answering.join(roomToken('u'));
        RawClient silent;
        QVERIFY(silent.open(relay.node(0).port(), roomToken('u')));
        // The hand-made client never answers a ping: the relay lets it go.
        QTRY_VERIFY_WITH_TIMEOUT(silent.socket().state() == QAbstractSocket::UnconnectedState,
                                 5000);
        // Exactly one pong-timeout drop: the raw client.
        QCOMPARE(relay.metric(QStringLiteral(R"(dovrel_relay_drops_total{reason="pong_timeout"})")),
                 1);
        // QWebSocket answers pings by itself and stays through many intervals.
        QTRY_VERIFY_WITH_TIMEOUT(
            relay.metric(QStringLiteral("dovrel_relay_pings_sent_total")) >= 20, 5000);
        // 20 pings at 50 ms span about a second, several pong timeouts, and the QWebSocket client
        // is still open.
        QVERIFY(!answering.isClosed());
        answering.send(clipMessage(clipMap(clipHash('1'))));
        QCOMPARE(typeOf(answering.next()), QStringLiteral("clip"));
    }

    // Frames that gather while the socket is busy go out together; every one must
    // still arrive whole and in order, with a pong among them.
    void burstArrivesWholeAndInOrder() {
        // Both members in room w; a sends 24 clips quickly while b pings once in the middle.
        Client a(url(0)), b(url(1));
        (void)a.join(roomToken('w'));
        (void)b.join(roomToken('w'));
        // The counter before the burst; the difference afterwards counts only this burst's
        // deliveries.
        const qint64 outBefore = _nodes.metric(QStringLiteral("dovrel_relay_messages_out_total"));
        QSignalSpy pongs(&b.socket(), &QWebSocket::pong);
        // Fewer clips than a room keeps: a large clip that the room has already let go
        // before another node fetched it is a different matter from the batching here.
        constexpr int count = 24;
        QStringList hashes;
        QStringList texts;
        for (int i = 0; i < count; ++i) {
            // Small, middle and large frames: every length form of a frame header.
            const qsizetype size = i % 3 == 0 ? 10 : i % 3 == 1 ? 300 : 70'000;
            const QString text = QString(size, QLatin1Char('A' + i % 26));
            // Base64 of the SHA-256 of i's decimal text, so every clip has its own hash.
            const QString hash = QString::fromLatin1(
                QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256)
                    .toBase64());
            hashes.append(hash);
            texts.append(text);
            a.send(clipMessage(clipMap(hash, text)));
            // At i = 12 b pings while clips are still flowing, so the pong is sent among the
            // queued clips.
            if (i == count / 2) {
                b.socket().ping("mid-burst");
            }
        }
        // Both members must see all 24 clips in send order with full ciphertext; a frame cut or
        // merged in batching fails here.
        for (Client *member : {&a, &b}) {
            for (int i = 0; i < count; ++i) {
                const auto clip = clipOf(member->next());
                QCOMPARE(clip.value(QStringLiteral("hash")).toString(), hashes.at(i));
                QCOMPARE(clip.value(QStringLiteral("ciphertext")).toString(), texts.at(i));
            }
        }
        QTRY_COMPARE(pongs.size(), 1);
        // Argument 1 of QWebSocket::pong is the payload, which must come back unchanged.
        QCOMPARE(pongs.at(0).at(1).toByteArray(), QByteArray("mid-burst"));
        // Each clip goes out twice, to a and to b, 48 messages; the pong is not counted.
        QCOMPARE(_nodes.metric(QStringLiteral("dovrel_relay_messages_out_total")) - outBefore,
                 2 * count);
    }

    // 40 messages a second with a burst of 2: of eight quick sends, those past the burst are held
    // back, yet all eight come back in order, and the counter shows the pacing took place.
    void rateLimitSlowsAConnectionWithoutLosingMessages() {
        RelayNodes relay;
        QVERIFY(startNodes(relay, {QStringLiteral("--message-rate"), QStringLiteral("40"),
                                   QStringLiteral("--message-burst"), QStringLiteral("2")}));
        Client a(relay.url(1));
        (void)a.join(roomToken('v'));
        for (char seed = '1'; seed <= '8'; ++seed) {
            a.send(clipMessage(clipMap(clipHash(seed))));
        }
        for (char seed = '1'; seed <= '8'; ++seed) {
            QCOMPARE(clipOf(a.next()).value(QStringLiteral("hash")).toString(), clipHash(seed));
        }
        QVERIFY(relay.metric(QStringLiteral("dovrel_relay_rate_limited_total")) > 0);
    }

    // With a limit of three clips, after 1 to 5 the room keeps 3, 4 and 5, oldest first.
    void roomKeepsItsNewestClipsWithinItsLimits() {
        RelayNodes relay;
        QVERIFY(startNodes(relay, {QStringLiteral("--room-max-clips"), QStringLiteral("3")}));
        Client a(relay.url(0));
        (void)a.join(roomToken('w'));
        for (char seed = '1'; seed <= '5'; ++seed) {
            a.send(clipMessage(clipMap(clipHash(seed))));
            (void)a.next();
        }
        Client b(relay.url(1));
        QCOMPARE(hashesOf(b.join(roomToken('w')).value(QStringLiteral("clips")).toArray()),
                 (QStringList{clipHash('3'), clipHash('4'), clipHash('5')}));
    }

    // Every join sends the whole room, and the apps show its newest 25 clips: by default
    // a room keeps just those, in memory, in SQLite and in Redis alike.
    void roomKeepsByDefaultAsManyClipsAsTheAppsShow_data() {
        // The empty row uses the suite's own store; the SQLite row runs only in the one-node run.
        QTest::addColumn<QString>("store");
        QTest::newRow("the nodes' store") << QString();
        if (_nodeCount == 1) {
            QTest::newRow("sqlite") << QStringLiteral("sqlite");
        }
    }

    // 30 clips, seeds 'A' to '^'; with the default limit the history holds the newest 25,
    // sent.mid(5).
    void roomKeepsByDefaultAsManyClipsAsTheAppsShow() {
        QFETCH(QString, store);
        QTemporaryDir dir;
        RelayNodes nodes;
        RelayProcess sqlite;
        // With SQLite there is one relay, so both urlOf members lead to it.
        if (store.isEmpty()) {
            QVERIFY(startNodes(nodes, {}));
        } else {
            QVERIFY(sqlite.start(
                {QStringLiteral("--store"),
                 QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("relay.db"))}));
        }
        const auto urlOf = [&](int member) {
            return store.isEmpty() ? nodes.url(member) : sqlite.url();
        };
        Client a(urlOf(0));
        (void)a.join(roomToken('g'));
        QStringList sent;
        for (int i = 0; i < 30; ++i) {
            sent.append(clipHash(char('A' + i)));
            a.send(clipMessage(clipMap(sent.last())));
            QCOMPARE(clipOf(a.next()).value(QStringLiteral("hash")).toString(), sent.last());
        }
        Client b(urlOf(1));
        QCOMPARE(hashesOf(b.join(roomToken('g')).value(QStringLiteral("clips")).toArray()),
                 sent.mid(5));
    }

    void sqliteHistorySurvivesARestart_data() {
        QTest::addColumn<bool>("kill");
        QTest::newRow("stopped") << false;
        QTest::newRow("killed") << true;
    }

    // Three acknowledged clips 1, 2, 1, then the relay is stopped or killed and restarted on the
    // same file; the history must read 2 then 1.
    void sqliteHistorySurvivesARestart() {
        if (_nodeCount > 1) {
            QSKIP("a SQLite file serves one node; tst_relay_redis restarts a shared Redis");
        }
        QFETCH(bool, kill);
        QTemporaryDir dir;
        const QStringList flags{QStringLiteral("--store"),
                                QStringLiteral("sqlite:") +
                                    dir.filePath(QStringLiteral("relay.db"))};
        RelayProcess relay;
        QVERIFY(relay.start(flags));
        QString lastStamp;
        {
            // Scoped so client a is closed before the relay stops.
            Client a(relay.url());
            (void)a.join(roomToken('x'));
            for (char seed : {'1', '2', '1'}) {
                a.send(clipMessage(clipMap(clipHash(seed))));
                // Each stamp comes from the echo, so every clip counted here was acknowledged.
                lastStamp = timestampOf(a.next()); // acknowledged: it must survive
            }
        }
        relay.stop(kill);
        QVERIFY(relay.start(flags));
        Client b(relay.url());
        const auto clips = b.join(roomToken('x')).value(QStringLiteral("clips")).toArray();
        QCOMPARE(hashesOf(clips), (QStringList{clipHash('2'), clipHash('1')}));
        // Stamps keep growing after the restart.
        b.send(clipMessage(clipMap(clipHash('3'))));
        // The first stamp after the restart is later than any before it.
        QVERIFY(timestampOf(b.next()) > lastStamp);
        Client otherRoom(relay.url());
        // A room never used is still empty after the restart.
        QCOMPARE(otherRoom.join(roomToken('y')).value(QStringLiteral("clips")).toArray().size(), 0);
    }

    // Declared last, so it runs after the other slots and the shared nodes' log covers the tokens
    // and hashes they used; none may appear in it.
    void logsNeverShowTokensOrHashes() {
        const QByteArray log = _nodes.log();
        QVERIFY(log.contains("listening on"));
        for (char seed : {'a', 'b', 'm', 'p'}) {
            QVERIFY(!log.contains(roomToken(seed).toLatin1()));
        }
        for (char seed : {'1', '2', '9'}) {
            QVERIFY(!log.contains(clipHash(seed).toLatin1()));
        }
    }
};

/// The same cases against two nodes on one Redis; named apart in the test output.
class TestRelayProtocolTwoNodes final : public TestRelayProtocol {
    Q_OBJECT

public:
    // Two nodes on their default shared store; the subclass gives this run its own name in the
    // output.
    TestRelayProtocolTwoNodes()
        : TestRelayProtocol(2) {}
};

/// The same cases against two nodes on a Redis Cluster of three masters, each room's
/// keys and channel on the master of its slot.
class TestRelayProtocolCluster final : public TestRelayProtocol {
    Q_OBJECT

public:
    // Two nodes on the given cluster, which this object does not own.
    explicit TestRelayProtocolCluster(RedisCluster *cluster)
        : TestRelayProtocol(2, cluster) {}
};

// Runs the suite three times in one process: one node, two nodes, then two nodes on a cluster;
// qExec returns the number of failures, so a failure in any run gives exit code 1.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    TestRelayProtocol oneNode;
    TestRelayProtocolTwoNodes twoNodes;
    const int failedOnOne = QTest::qExec(&oneNode, argc, argv);
    const int failedOnTwo = QTest::qExec(&twoNodes, argc, argv);
    // The cluster is started by the cluster run's initTestCase, after the first two runs have
    // finished.
    RedisCluster cluster; // stopped after the nodes, which its test stops first
    TestRelayProtocolCluster onCluster(&cluster);
    const int failedOnCluster = QTest::qExec(&onCluster, argc, argv);
    return failedOnOne + failedOnTwo + failedOnCluster > 0 ? 1 : 0;
}

#include "tst_relay_protocol.moc"
