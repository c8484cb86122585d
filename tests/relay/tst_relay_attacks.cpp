// A relay exposed to the internet, attacked from 127.0.0.1: each attack is refused or
// the attacker dropped, the relay's memory stays bounded, and a well-behaved room on
// the same relay keeps receiving its clips meanwhile.

#include "relay_fixture.h"

#include <QElapsedTimer>
#include <QTest>

using namespace dovrel::relaytest;

namespace {

// What the relay may hold while attacked: its code and a few buffers, well below what
// any of these attacks would cost unbounded (a pong per ping, a 64 MiB reservation per
// connection, a gigabyte of parsed JSON).
constexpr qint64 rssBoundKiB = 96 * 1024;

/// Two members of one room, trading clips while an attack goes on elsewhere.
class Victim {
public:
    // Both members start connecting as soon as they are built, since each Client opens its socket
    // in its constructor; join() then waits for each connection before sending.
    explicit Victim(const RelayProcess &relay)
        : _sender(relay.url())
        , _receiver(relay.url()) {}

    // Both members join the same room, roomToken('V'), and each must get "history" as its first
    // reply; an empty reply (time-out) or any other type fails the join.
    bool join() {
        return typeOf(_sender.join(roomToken('V'))) == QStringLiteral("history") &&
               typeOf(_receiver.join(roomToken('V'))) == QStringLiteral("history");
    }

    /// Sends one clip; false unless the other member has it within `withinMs`.
    bool exchange(int withinMs = 2000) {
        // Each exchange uses a fresh hash, so the receiver can tell this clip from earlier ones.
        // The first call seeds char(1), giving the base64 of 32 bytes of 0x01. Because char keeps
        // only the low byte, hashes repeat after 256 exchanges.
        const QString hash = clipHash(char(++_sent));
        _sender.send(clipMessage(clipMap(hash)));
        for (;;) {
            // Messages that are not this clip are skipped. The wait of withinMs restarts for each
            // message, so a steady stream of other messages can keep the loop going longer than
            // withinMs in total.
            const auto message = _receiver.next(withinMs);
            if (message.isEmpty()) {
                return false;
            }
            if (typeOf(message) == QStringLiteral("clip") && message.value(QStringLiteral("clip"))
                                                                     .toObject()
                                                                     .value(QStringLiteral("hash"))
                                                                     .toString() == hash) {
                (void)_sender.next(); // its own copy
                return true;
            }
        }
    }

private:
    Client _sender;
    Client _receiver;
    // Counts the clips sent and seeds the next hash.
    int _sent = 0;
};

// One value per data row; it selects the branch of the switch in the test.
enum class Attack {
    PingFlood,
    HugeFirstFrame,
    HugeTreeAfterJoin,
    ExpensiveDelete,
    ManyNewRooms,
    TooManyRooms,
    ManyConnections,
    ManySlowReaders,
    FillTheStore,
};

} // namespace

// Registers Attack with the meta-type system so QTest can hold it in a data column.
Q_DECLARE_METATYPE(Attack)

class TestRelayAttacks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Each row tightens one relay limit by flags so the attack reaches it within seconds. It also
    // names the counter that must reach at least 1 once the attack is refused.
    void attackIsRefusedWhileAnotherRoomIsServed_data() {
        QTest::addColumn<Attack>("attack");
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<QString>("dropMetric"); // the counter that shows the refusal
        // Turns a brace list of C strings into a QStringList; an empty list adds no flags beyond
        // --listen.
        const auto f = [](std::initializer_list<const char *> list) {
            QStringList flags;
            for (const char *flag : list) {
                flags.append(QString::fromLatin1(flag));
            }
            return flags;
        };
        // clang-format off
        QTest::newRow("ping flood that never reads") << Attack::PingFlood << f({"--ping-interval", "100ms", "--pong-timeout", "1s"}) << QStringLiteral(R"(dovrel_relay_drops_total{reason="write_stalled"})");
        QTest::newRow("64 MiB first frame")         << Attack::HugeFirstFrame << f({}) << QStringLiteral(R"(dovrel_relay_drops_total{reason="oversized"})");
        QTest::newRow("16 MiB array after a join")  << Attack::HugeTreeAfterJoin << f({}) << QStringLiteral("dovrel_relay_bad_frames_total");
        // With one bad frame allowed, the first malformed delete is tolerated and the second
        // closes the attacker.
        QTest::newRow("delete of many hashes")      << Attack::ExpensiveDelete << f({"--max-bad-frames", "1"}) << QStringLiteral("dovrel_relay_bad_frames_total");
        // Five new rooms a minute, and the victim's room is one of them, so the attacker gets four
        // before a refusal.
        QTest::newRow("new rooms from one address") << Attack::ManyNewRooms << f({"--new-rooms-per-minute", "5"}) << QStringLiteral(R"(dovrel_relay_drops_total{reason="relay_full"})");
        // Four rooms at most: the victim's room plus three for the attacker.
        QTest::newRow("more rooms than the relay's") << Attack::TooManyRooms << f({"--max-rooms", "4"}) << QStringLiteral(R"(dovrel_relay_drops_total{reason="relay_full"})");
        // Ten connections per address, two of them the victim's, leaves eight for raw peers; the
        // ninth is refused.
        QTest::newRow("connections from one address") << Attack::ManyConnections << f({"--max-connections-per-address", "10"}) << QStringLiteral(R"(dovrel_relay_drops_total{reason="address_limit"})");
        QTest::newRow("slow readers over the total") << Attack::ManySlowReaders << f({"--max-queued-bytes-total", "2MiB"}) << QStringLiteral(R"(dovrel_relay_drops_total{reason="slow_receiver"})");
        // Each attacker room stores two 300 KiB clips, so a 2 MiB budget is used up after a few
        // rooms.
        QTest::newRow("rooms filling the store")    << Attack::FillTheStore << f({"--max-stored-bytes", "2MiB"}) << QStringLiteral("dovrel_relay_rejects_total");
        // clang-format on
    }

    void attackIsRefusedWhileAnotherRoomIsServed() {
        QFETCH(Attack, attack);
        QFETCH(QStringList, flags);
        QFETCH(QString, dropMetric);
        // A new relay per row, so counters start at zero and no earlier limit or room carries
        // over.
        RelayProcess relay;
        QVERIFY(relay.start(flags));
        Victim victim(relay);
        QVERIFY(victim.join());
        QVERIFY(victim.exchange());

        // Shared pointers keep each peer and client alive, and so connected, until the lists are
        // cleared or the test returns. The helper lambdas hand back the element they just added.
        QList<std::shared_ptr<RawPeer>> peers;
        QList<std::shared_ptr<Client>> clients;
        const auto peer = [&] { return peers.emplace_back(std::make_shared<RawPeer>()); };
        const auto client = [&] {
            return clients.emplace_back(std::make_shared<Client>(relay.url()));
        };
        // Runs `step` until `done` or ~3 s, with the victim trading clips throughout.
        int victimExchanges = 0;
        qint64 peakKiB = 0;
        // One iteration runs the attack step, waits 20 ms in the event loop, then needs one victim
        // exchange to succeed within 2 s. `done` is checked before each step, and the 3 s limit
        // only between iterations, so the last iteration may run past it.
        const auto during = [&](const std::function<void()> &step,
                                const std::function<bool()> &done) {
            QElapsedTimer clock;
            clock.start();
            while (!done() && clock.elapsed() < 3000) {
                step();
                QTest::qWait(20);
                if (victim.exchange()) {
                    ++victimExchanges;
                } else {
                    QFAIL("the victim room stopped receiving clips");
                }
                // residentKiB() gives -1 when /proc cannot be read; std::max keeps the last good
                // sample.
                peakKiB = std::max(peakKiB, relay.residentKiB());
            }
        };

        switch (attack) {
        case Attack::PingFlood: {
            auto attacker = peer();
            QVERIFY(attacker->join(relay.port(), roomToken('A')));
            // One burst is 256 pings with the largest control payload (2+4+125 = 131 bytes each)
            // and 256 pongs (2+4+4 = 10 bytes), 36,096 bytes in all. The relay owes a pong for
            // each ping, but this peer never reads them.
            const QByteArray pings = [] {
                QByteArray burst;
                for (int i = 0; i < 256; ++i) {
                    // Unsolicited pongs too: it looks alive, but never reads a byte.
                    burst += clientFrame(0x9, QByteArray(125, 'p'));
                    burst += clientFrame(0xA, QByteArray(4, 'q'));
                }
                return burst;
            }();
            during(
                [&] {
                    // Up to 64 bursts per step, about 2.3 MB. waitForBytesWritten(0) pushes what
                    // the socket can take without blocking.
                    for (int i = 0; i < 64 && attacker->isOpen(); ++i) {
                        attacker->send(pings);
                        attacker->socket().waitForBytesWritten(0);
                    }
                },
                [&] { return !attacker->isOpen(); });
            // `during` may also end on its 3 s limit, so the drop is confirmed here.
            QVERIFY(attacker->waitDropped(5000));
            break;
        }
        case Attack::HugeFirstFrame: {
            auto attacker = peer();
            QVERIFY(attacker->open(relay.port()).startsWith("HTTP/1.1 101"));
            // The 127 length form announces 64 << 20 = 67,108,864 bytes but carries only 4096. The
            // drop must come from the header alone.
            attacker->send(clientFrame(0x1, QByteArray(4096, '['), 64ull << 20));
            QVERIFY(attacker->waitDropped(5000));
            // Nothing is left to do, so `done` is always false: three seconds of victim exchanges
            // and memory samples after the drop.
            during([] {}, [] { return false; });
            break;
        }
        case Attack::HugeTreeAfterJoin: {
            auto attacker = client();
            QCOMPARE(typeOf(attacker->join(roomToken('A'))), QStringLiteral("history"));
            // Parsed into a tree, this would be hundreds of megabytes of values.
            QByteArray junk = R"({"type":"delete","before":"2026-01-01T00:00:00Z","hashes":[)";
            // 8 << 20 = 8,388,608 copies of "0,", about 16 MiB of text, in a single delete
            // message.
            junk += QByteArray("0,").repeated(8 << 20);
            junk += "0]}";
            attacker->sendRaw(QString::fromLatin1(junk));
            const auto badFrames = [&] {
                return metric(relay, QStringLiteral("dovrel_relay_bad_frames_total"));
            };
            during([] {}, [&] { return badFrames() >= 1; });
            // Exactly one: the single oversized message counts once.
            QCOMPARE(badFrames(), 1);
            break;
        }
        case Attack::ExpensiveDelete: {
            auto attacker = client();
            QCOMPARE(typeOf(attacker->join(roomToken('A'))), QStringLiteral("history"));
            QJsonArray many;
            // Hashes from bytes 0 through 25.
            for (int i = 0; i < 26; ++i) { // one more than a room holds
                many.append(clipHash(char(i)));
            }
            attacker->send(
                QJsonObject{{typeKey, QStringLiteral("delete")},
                            {QStringLiteral("hashes"), many},
                            {QStringLiteral("before"), QStringLiteral("2099-01-01T00:00:00Z")}});
            // The first bad delete must not disturb the victim or close the attacker.
            QVERIFY(victim.exchange());
            QVERIFY(!attacker->isClosed());
            // Not a clip hash: malformed too, and the second mistake allowed is over.
            attacker->send(QJsonObject{
                {typeKey, QStringLiteral("delete")},
                {QStringLiteral("hashes"), QJsonArray{QStringLiteral("x").repeated(1000)}},
                {QStringLiteral("before"), QStringLiteral("2099-01-01T00:00:00Z")}});
            during([] {}, [&] { return attacker->isClosed(); });
            QVERIFY(attacker->waitClosed());
            // Closed with code 1008 once the allowance of bad frames is exceeded.
            QCOMPARE(attacker->closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
            break;
        }
        case Attack::ManyNewRooms:
        case Attack::TooManyRooms: {
            // The victim's room is one; the others go to the attacker until refused.
            int joined = 0;
            std::shared_ptr<Client> refused;
            during(
                [&] {
                    auto attacker = client();
                    // The room index rises only on success, so a refused attempt leaves `joined`
                    // at the count of rooms won. A refused client gets an empty or non-history
                    // reply to its join.
                    if (typeOf(attacker->join(roomToken(char('a' + joined)))) ==
                        QStringLiteral("history")) {
                        ++joined;
                    } else {
                        refused = attacker;
                    }
                },
                [&] { return refused != nullptr; });
            QVERIFY(refused);
            QVERIFY(refused->waitClosed());
            QCOMPARE(refused->closeCode(), QWebSocketProtocol::CloseCodePolicyViolated);
            QVERIFY(refused->socket().closeReason().contains(
                attack == Attack::ManyNewRooms ? QStringLiteral("new rooms")
                                               : QStringLiteral("too many rooms")));
            // Four under the new-room rate and three under the room cap, because the victim's room
            // counts against both.
            QCOMPARE(joined, attack == Attack::ManyNewRooms ? 4 : 3);
            // The rooms that exist keep working, the attacker's included.
            clients.first()->send(clipMessage(clipMap(clipHash('z'))));
            // clients.first() holds the first attacker room, which joined, so its clip must still
            // be relayed.
            QCOMPARE(typeOf(clients.first()->next()), QStringLiteral("clip"));
            break;
        }
        case Attack::ManyConnections: {
            // The victim's two connections come from the same address and stay.
            during([&] { peer()->open(relay.port()); },
                   [&] { return !peers.isEmpty() && !peers.last()->isOpen(); });
            QVERIFY(!peers.last()->isOpen());
            // Eight accepted plus the refused ninth.
            QCOMPARE(peers.size(), 9);
            // Destroying the peers closes their sockets. QTRY_VERIFY then retries until the relay
            // counts only the victim's two connections.
            peers.clear(); // or /metrics could not be read from this address either
            QTRY_VERIFY(metric(relay, QStringLiteral("dovrel_relay_connections")) == 2);
            break;
        }
        case Attack::ManySlowReaders: {
            for (int i = 0; i < 8; ++i) {
                // Eight raw peers in room 'A', each with a 4096-byte read buffer that is never
                // drained.
                QVERIFY(peer()->join(relay.port(), roomToken('A')));
            }
            auto sender = client();
            (void)sender->join(roomToken('A'));
            const QString payload(200 * 1024, QLatin1Char('B'));
            int sent = 0;
            during(
                [&] {
                    // Each 200 KiB clip fans out to all eight slow peers. Queued bytes grow by
                    // about 1.6 MB per clip, beyond what the kernel buffers hold, until the 2 MiB
                    // total is passed. next() takes the sender's own copy.
                    sender->send(clipMessage(clipMap(clipHash(char(sent++)), payload)));
                    (void)sender->next();
                },
                [&] {
                    return std::none_of(peers.begin(), peers.end(),
                                        [](const auto &p) { return p->isOpen(); });
                });
            for (const auto &slow : peers) {
                // Zero lifts the read limit, so readAll() in waitDropped can drain the buffer and
                // notice the close.
                slow->socket().setReadBufferSize(0);
                QVERIFY(slow->waitDropped(5000));
            }
            // The sender reads everything it is sent: full queues are never its fault.
            QVERIFY(!sender->isClosed());
            break;
        }
        case Attack::FillTheStore: {
            // Room after room, each given big clips, until the relay's budget refuses one.
            const QString payload(300 * 1024, QLatin1Char('S'));
            int room = 0;
            int sent = 0;
            bool refused = false;
            std::shared_ptr<Client> first;
            during(
                [&] {
                    auto attacker = client();
                    // Keeps the first attacker, whose room holds clips, for the check after the
                    // refusal.
                    first = first ? first : attacker;
                    (void)attacker->join(roomToken(char('a' + room++)));
                    for (int i = 0; i < 2 && !refused; ++i) {
                        attacker->send(clipMessage(clipMap(clipHash(char(sent++)), payload)));
                        // The reply is either the attacker's own copy ("clip") or a "reject".
                        // Sending stops at the first reject.
                        refused = typeOf(attacker->next()) == QStringLiteral("reject");
                    }
                },
                [&] { return refused; });
            QVERIFY(refused);
            // 2 << 20 = 2,097,152 bytes, the configured --max-stored-bytes.
            QVERIFY(metric(relay, QStringLiteral("dovrel_relay_stored_bytes")) <= 2 << 20);
            // A room that holds clips still takes new ones in place of its oldest.
            first->send(clipMessage(clipMap(clipHash(char(sent++)), payload)));
            QCOMPARE(typeOf(first->next()), QStringLiteral("clip"));
            break;
        }
        }
        // Whatever the attack, the row's counter must show at least one refusal.
        QVERIFY2(metric(relay, dropMetric) >= 1, qPrintable(dropMetric));
        QVERIFY(victim.exchange());
        QVERIFY(victimExchanges > 0);
        peakKiB = std::max(peakKiB, relay.residentKiB());
        qInfo("peak relay RSS %lld KiB over %d victim exchanges", peakKiB, victimExchanges);
        // A positive peak proves at least one sample was read. The bound is 98,304 KiB.
        QVERIFY2(peakKiB > 0 && peakKiB < rssBoundKiB, qPrintable(QString::number(peakKiB)));
    }

    // PORT is filled in after start, because the port is chosen by the system. An origin is
    // accepted when absent, when it is the relay's own host and port under either scheme, or when
    // it is the listed origin over https. Any other is answered 403.
    void webPagesOfOtherOriginsAreRefused_data() {
        QTest::addColumn<QByteArray>("origin");
        QTest::addColumn<bool>("accepted");
        // clang-format off
        QTest::newRow("native client: none")  << QByteArray() << true;
        QTest::newRow("the relay's own page") << QByteArray("http://127.0.0.1:PORT") << true;
        QTest::newRow("a listed origin")      << QByteArray("https://clips.example.org") << true;
        QTest::newRow("any other site")       << QByteArray("https://evil.example") << false;
        QTest::newRow("own page behind a TLS proxy") << QByteArray("https://127.0.0.1:PORT") << true;
        QTest::newRow("own host, other port") << QByteArray("http://127.0.0.1:1") << false;
        QTest::newRow("listed, but http")     << QByteArray("http://clips.example.org") << false;
        QTest::newRow("null origin")          << QByteArray("null") << false;
        // clang-format on
    }

    void webPagesOfOtherOriginsAreRefused() {
        QFETCH(QByteArray, origin);
        QFETCH(bool, accepted);
        RelayProcess relay;
        QVERIFY(relay.start(
            {QStringLiteral("--allow-origin"), QStringLiteral("https://clips.example.org/")}));
        origin.replace("PORT", QByteArray::number(relay.port()));
        RawPeer page;
        const QByteArray status =
            page.open(relay.port(), origin.isEmpty() ? QByteArray() : "Origin: " + origin + "\r\n");
        QCOMPARE(status.startsWith("HTTP/1.1 101"), accepted);
        if (!accepted) {
            QVERIFY(status.startsWith("HTTP/1.1 403"));
            // After the 403 the relay closes the connection, which the page must observe.
            QVERIFY(page.waitDropped(5000));
        }
    }
};

// Runs every private slot, once per data row. The .moc include supplies the meta-object code for a
// Q_OBJECT class defined in a .cpp file.
QTEST_MAIN(TestRelayAttacks)
#include "tst_relay_attacks.moc"
