// Relay nodes sharing one Redis, from the outside: real dovrel-relay processes, a real
// redis-server, WebSocket clients on 127.0.0.1. What only a shared store can get wrong:
// one order for appends from several nodes, a node killed under load, Redis going away.

#include "redis_fixture.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <cmath>

using namespace dovrel::relaytest;

namespace {

/// A distinct clip hash per label.
QString hashFor(const QString &label) {
    return QString::fromLatin1(
        QCryptographicHash::hash(label.toUtf8(), QCryptographicHash::Sha256).toBase64());
}

/// The HTTP status of GET path on the relay, or 0.
int httpStatus(const RelayProcess &relay, const QString &path) {
    QNetworkAccessManager network;
    QNetworkReply *reply =
        network.get(QNetworkRequest(relay.url(QStringLiteral("http")).resolved(QUrl(path))));
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 5000)) {
        return 0;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

/// A gauge of /metrics as a number; NaN when missing or not measured yet.
double gauge(const RelayProcess &relay, const QString &name) {
    QNetworkAccessManager network;
    QNetworkReply *reply = network.get(QNetworkRequest(
        relay.url(QStringLiteral("http")).resolved(QUrl(QStringLiteral("/metrics")))));
    if (!QTest::qWaitFor([reply] { return reply->isFinished(); }, 5000)) {
        return std::nan("");
    }
    const QString body = QString::fromUtf8(reply->readAll());
    reply->deleteLater();
    for (const auto &line : body.split(QLatin1Char('\n'))) {
        if (line.startsWith(name + QLatin1Char(' '))) {
            bool ok = false;
            const double value = line.mid(name.size() + 1).toDouble(&ok);
            return ok ? value : std::nan("");
        }
    }
    return std::nan("");
}

/// Reads the relay's frames from a hand-made peer until a close frame; its code, or 0.
int closeCodeOf(RawPeer &peer, int timeoutMs = 10000) {
    QByteArray buffer;
    int code = 0;
    (void)QTest::qWaitFor(
        [&] {
            buffer += peer.socket().readAll();
            while (buffer.size() >= 2) {
                const int opcode = quint8(buffer[0]) & 0x0f;
                quint64 length = quint8(buffer[1]) & 0x7f;
                int header = 2;
                if (length == 126 && buffer.size() >= 4) {
                    length = qFromBigEndian<quint16>(buffer.constData() + 2);
                    header = 4;
                } else if (length == 127 && buffer.size() >= 10) {
                    length = qFromBigEndian<quint64>(buffer.constData() + 2);
                    header = 10;
                } else if (length >= 126) {
                    return false;
                }
                if (quint64(buffer.size()) < header + length) {
                    return false;
                }
                if (opcode == 0x8 && length >= 2) {
                    code = qFromBigEndian<quint16>(buffer.constData() + header);
                    return true;
                }
                buffer.remove(0, header + int(length));
            }
            return !peer.isOpen();
        },
        timeoutMs);
    return code;
}

constexpr int tryAgainLater = 1013;

} // namespace

class TestRelayRedis : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Two senders on two nodes append to one room at once; members on both nodes see
    // one order with growing stamps, and either node serves the same history.
    void concurrentAppendsKeepOneOrder() {
        RelayNodes nodes;
        QVERIFY(nodes.start(2, {QStringLiteral("--room-max-clips"), QStringLiteral("500")}));
        const QString room = roomToken('c');
        Client senderA(nodes.url(0)), senderB(nodes.url(1));
        Client watchA(nodes.url(0)), watchB(nodes.url(1));
        QList<Client *> members{&senderA, &senderB, &watchA, &watchB};
        for (Client *member : members) {
            QCOMPARE(typeOf(member->join(room)), QStringLiteral("history"));
        }
        constexpr int perSender = 100;
        for (int i = 0; i < perSender; ++i) {
            senderA.send(clipMessage(clipMap(hashFor(QStringLiteral("a%1").arg(i)))));
            senderB.send(clipMessage(clipMap(hashFor(QStringLiteral("b%1").arg(i)))));
        }
        QList<QStringList> orders;
        for (Client *member : members) {
            QStringList hashes;
            QString previous;
            for (int i = 0; i < 2 * perSender; ++i) {
                const auto message = member->next();
                QCOMPARE(typeOf(message), QStringLiteral("clip"));
                QVERIFY2(timestampOf(message) > previous, qPrintable(timestampOf(message)));
                previous = timestampOf(message);
                hashes.append(hashOf(message));
            }
            orders.append(hashes);
        }
        for (const auto &order : orders) {
            QCOMPARE(order, orders.first());
        }
        QCOMPARE(QSet<QString>(orders.first().begin(), orders.first().end()).size(), 2 * perSender);
        // Each sender's clips keep the order it sent them in.
        for (const QChar sender : {QLatin1Char('a'), QLatin1Char('b')}) {
            QStringList sent, seen;
            for (int i = 0; i < perSender; ++i) {
                sent.append(hashFor(sender + QString::number(i)));
            }
            for (const auto &hash : orders.first()) {
                if (sent.contains(hash)) {
                    seen.append(hash);
                }
            }
            QCOMPARE(seen, sent);
        }
        for (int node = 0; node < 2; ++node) {
            Client late(nodes.url(node));
            QCOMPARE(hashesOf(late.join(room).value(QStringLiteral("clips")).toArray()),
                     orders.first());
        }
    }

    // A node dies under load; its client moves to the other node, as a load balancer
    // would send it, and resends what was not acknowledged. Nothing acknowledged is
    // lost, and nothing is stored twice.
    void killedNodeLosesNothingAcknowledged() {
        RelayNodes nodes;
        QVERIFY(nodes.start(2, {QStringLiteral("--room-max-clips"), QStringLiteral("500")}));
        const QString room = roomToken('k');
        Client watcher(nodes.url(1));
        (void)watcher.join(room);
        QStringList sent;
        QSet<QString> acknowledged;
        {
            Client sender(nodes.url(0));
            (void)sender.join(room);
            for (int i = 0; i < 150; ++i) {
                sent.append(hashFor(QStringLiteral("k%1").arg(i)));
                sender.send(clipMessage(clipMap(sent.last())));
            }
            // Killed while clips are still on their way.
            while (acknowledged.size() < 40) {
                const auto echo = sender.next();
                QCOMPARE(typeOf(echo), QStringLiteral("clip"));
                acknowledged.insert(hashOf(echo));
            }
            nodes.node(0).stop(true);
            QVERIFY(sender.waitClosed());
            for (auto echo = sender.next(0); !echo.isEmpty(); echo = sender.next(0)) {
                acknowledged.insert(hashOf(echo));
            }
        }
        Client moved(nodes.url(1));
        (void)moved.join(room);
        int resent = 0;
        for (const auto &hash : sent) {
            if (!acknowledged.contains(hash)) {
                moved.send(clipMessage(clipMap(hash), true));
                ++resent;
            }
        }
        QVERIFY(resent > 0);
        for (int i = 0; i < resent; ++i) {
            const auto answer = moved.next();
            QVERIFY2(typeOf(answer) == QStringLiteral("ack") ||
                         typeOf(answer) == QStringLiteral("clip"),
                     qPrintable(typeOf(answer)));
        }
        Client late(nodes.url(1));
        const QStringList stored =
            hashesOf(late.join(room).value(QStringLiteral("clips")).toArray());
        QCOMPARE(stored.size(), sent.size());
        QCOMPARE(QSet<QString>(stored.begin(), stored.end()),
                 QSet<QString>(sent.begin(), sent.end()));
        // The other node's member heard every clip once.
        QStringList heard;
        for (auto message = watcher.next(); !message.isEmpty(); message = watcher.next(500)) {
            heard.append(hashOf(message));
        }
        QCOMPARE(heard, stored);
    }

    // A large clip travels to the other node by reference and is fetched there; the
    // room may evict it before that fetch arrives. Members on the other node still
    // receive every clip the sender's own node delivered.
    void largeClipEvictedAtOnceStillReachesTheOtherNode() {
        RelayNodes nodes;
        QVERIFY(nodes.start(2, {QStringLiteral("--room-max-clips"), QStringLiteral("2")}));
        const QString room = roomToken('e');
        Client sender(nodes.url(0));
        Client watcher(nodes.url(1));
        (void)sender.join(room);
        (void)watcher.join(room);
        const QStringList sent{hashFor(QStringLiteral("large")), hashFor(QStringLiteral("s1")),
                               hashFor(QStringLiteral("s2"))};
        // The other node hears of the large clip only after the two small ones evicted it.
        nodes.node(1).freeze(true);
        sender.send(clipMessage(clipMap(sent[0], QString(64 * 1024, QLatin1Char('L')))));
        sender.send(clipMessage(clipMap(sent[1])));
        sender.send(clipMessage(clipMap(sent[2])));
        for (const auto &hash : sent) {
            QCOMPARE(hashOf(sender.next()), hash);
        }
        nodes.node(1).freeze(false);
        QStringList heard;
        for (auto message = watcher.next(); !message.isEmpty(); message = watcher.next(1000)) {
            QCOMPARE(typeOf(message), QStringLiteral("clip"));
            heard.append(hashOf(message));
        }
        QCOMPARE(heard, sent);
    }

    // Redis stalls while a clip is on its way to it. The node's only thread does not
    // wait for the answer: it goes on serving (here /healthz) while Redis is still
    // stalled. The clip goes through once Redis answers; if Redis dies instead, the
    // clip in flight is never acknowledged and its device's connection is closed.
    void stalledRedisHoldsNoThread_data() {
        QTest::addColumn<bool>("redisDies");
        QTest::newRow("redis answers again") << false;
        QTest::newRow("redis dies") << true;
    }
    void stalledRedisHoldsNoThread() {
        QFETCH(bool, redisDies);
        RedisProcess redis;
        QVERIFY(redis.start());
        RelayProcess relay;
        QVERIFY(relay.start({QStringLiteral("--store"), redis.url(), QStringLiteral("--threads"),
                             QStringLiteral("1")}));
        Client sender(relay.url());
        (void)sender.join(roomToken('w'));
        const QString hash = hashFor(QStringLiteral("stalled"));
        redis.freeze(true);
        sender.send(clipMessage(clipMap(hash)));
        QTest::qWait(200); // the clip reaches the node, which sends it on to Redis
        QNetworkAccessManager network;
        QNetworkReply *health = network.get(QNetworkRequest(
            relay.url(QStringLiteral("http")).resolved(QUrl(QStringLiteral("/healthz")))));
        // Well before the node would give up on Redis (seconds): a thread waiting for
        // the clip's answer would answer nothing until then.
        const bool answered = QTest::qWaitFor([health] { return health->isFinished(); }, 2000);
        redisDies ? redis.stop(true) : redis.freeze(false);
        QVERIFY(answered);
        QCOMPARE(health->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        if (!redisDies) {
            QCOMPARE(hashOf(sender.next()), hash);
            return;
        }
        // Closed with "try again later", which a Qt client reads as a protocol error:
        // redisOutageAndRestart checks the code with a hand-made peer.
        QVERIFY(sender.waitClosed(10000));
        QVERIFY(sender.next(100).isEmpty()); // neither its echo nor an ack came first
    }

    // Redis goes away: members are told to try again later, joins are refused the same
    // way, /healthz says so. Redis comes back with its append-only file: the nodes
    // recover by themselves and the rooms are as they were.
    void redisOutageAndRestart_data() {
        QTest::addColumn<bool>("kill");
        QTest::newRow("stopped") << false;
        QTest::newRow("killed") << true;
    }

    void redisOutageAndRestart() {
        QFETCH(bool, kill);
        RedisProcess redis;
        QVERIFY(redis.start(true));
        RelayProcess nodeA, nodeB;
        QVERIFY(nodeA.start({QStringLiteral("--store"), redis.url()}));
        QVERIFY(nodeB.start({QStringLiteral("--store"), redis.url()}));
        const QString room = roomToken('o');
        Client a(nodeA.url()), b(nodeB.url());
        (void)a.join(room);
        (void)b.join(room);
        RawPeer raw;
        QVERIFY(raw.join(nodeB.port(), room));
        QString lastStamp;
        for (char seed : {'1', '2', '3'}) {
            a.send(clipMessage(clipMap(clipHash(seed))));
            lastStamp = timestampOf(a.next());
            QCOMPARE(hashOf(b.next()), clipHash(seed));
        }
        QCOMPARE(httpStatus(nodeA, QStringLiteral("/healthz")), 200);
        QCOMPARE(metric(nodeA, QStringLiteral("dovrel_relay_redis_up")), 1);
        // Node B heard the clips from Redis: it has measured both.
        for (const char *name :
             {"dovrel_relay_redis_round_trip_seconds", "dovrel_relay_redis_pubsub_lag_seconds"}) {
            const double seconds = gauge(nodeB, QString::fromLatin1(name));
            QVERIFY2(seconds >= 0 && seconds < 5, name);
        }

        redis.stop(kill);
        QCOMPARE(closeCodeOf(raw), tryAgainLater);
        QVERIFY(a.waitClosed(10000));
        QVERIFY(b.waitClosed(10000));
        for (RelayProcess *node : {&nodeA, &nodeB}) {
            QCOMPARE(httpStatus(*node, QStringLiteral("/healthz")), 503);
            QCOMPARE(metric(*node, QStringLiteral("dovrel_relay_redis_up")), 0);
            RawPeer refused;
            QVERIFY(refused.join(node->port(), room));
            QCOMPARE(closeCodeOf(refused), tryAgainLater);
        }

        QVERIFY(redis.start(true));
        for (RelayProcess *node : {&nodeA, &nodeB}) {
            QTRY_COMPARE_WITH_TIMEOUT(httpStatus(*node, QStringLiteral("/healthz")), 200, 15000);
        }
        Client again(nodeA.url()), other(nodeB.url());
        QCOMPARE(hashesOf(again.join(room).value(QStringLiteral("clips")).toArray()),
                 (QStringList{clipHash('1'), clipHash('2'), clipHash('3')}));
        (void)other.join(room);
        other.send(clipMessage(clipMap(clipHash('4'))));
        const auto fresh = again.next();
        QCOMPARE(hashOf(fresh), clipHash('4'));
        QVERIFY(timestampOf(fresh) > lastStamp);
        const QByteArray log = nodeA.log() + nodeB.log();
        QVERIFY(log.contains("redis is reachable again"));
        QVERIFY(!log.contains(room.toLatin1()));
    }

    // A node says it listens only once it can serve a join: its own connections to Redis
    // are up, however slow Redis is to answer them, rather than turning the first members
    // away to try again later.
    void nodeListensOnceItCanServeAJoin() {
        RedisProcess redis;
        QVERIFY(redis.start());
        HoldingProxy slow(redis.port(), std::chrono::milliseconds(1000));
        QVERIFY(slow.port() != 0);
        RelayProcess node;
        // Database 1: every new connection waits for Redis to answer its SELECT.
        QVERIFY(node.start({QStringLiteral("--store"),
                            QStringLiteral("redis://127.0.0.1:%1/1").arg(slow.port())}));
        Client member(node.url());
        QCOMPARE(typeOf(member.join(roomToken('j'))), QStringLiteral("history"));
        member.send(clipMessage(clipMap(clipHash('1'))));
        QCOMPARE(hashOf(member.next()), clipHash('1'));
    }

    // A node with no room on it still pings Redis, and hears the answer: a member that
    // joins it later stays for good, rather than being told to try again later as if
    // Redis had gone.
    void idleNodeKeepsRedisAndItsMembers() {
        RedisProcess redis;
        QVERIFY(redis.start());
        RelayProcess node;
        QVERIFY(node.start({QStringLiteral("--store"), redis.url(),
                            QStringLiteral("--ping-interval"), QStringLiteral("250ms")}));
        const QString pings = QStringLiteral("dovrel_relay_pings_sent_total");
        // A connection that has not joined subscribes to nothing; the node's pings to it
        // keep the time. The node pings Redis every second and gives it three to answer:
        // two seconds in, it has pinged Redis with nothing subscribed.
        Client watcher(node.url());
        QVERIFY(watcher.waitConnected());
        QTRY_VERIFY_WITH_TIMEOUT(metric(node, pings) >= 8, 10000);
        Client member(node.url());
        QCOMPARE(typeOf(member.join(roomToken('i'))), QStringLiteral("history"));
        // Four seconds more, at eight pings a second over the two connections.
        QTRY_VERIFY_WITH_TIMEOUT(metric(node, pings) >= 40, 20000);
        member.send(clipMessage(clipMap(clipHash('1'))));
        QCOMPARE(hashOf(member.next()), clipHash('1'));
        QVERIFY(!member.isClosed());
        QCOMPARE(metric(node, QStringLiteral("dovrel_relay_redis_up")), 1);
        QVERIFY(!node.log().contains("redis unreachable"));
    }

    // The relay-wide stored-bytes budget counts every room on every node; a room that
    // holds clips can still replace its oldest, removals free space, and idle rooms
    // leave the count when they expire.
    void storedBytesBudgetSpansTheNodes() {
        RelayNodes nodes;
        QVERIFY(nodes.start(2, {QStringLiteral("--max-stored-bytes"), QStringLiteral("1MiB"),
                                QStringLiteral("--history-ttl"), QStringLiteral("3s")}));
        const QString payload(300 * 1024, QLatin1Char('S'));
        std::vector<std::unique_ptr<Client>> rooms;
        QStringList stamps;
        for (int i = 0; i < 4; ++i) {
            rooms.push_back(std::make_unique<Client>(nodes.url(i)));
            (void)rooms.back()->join(roomToken(char('A' + i)));
            rooms.back()->send(clipMessage(clipMap(clipHash(char('0' + i)), payload)));
            const auto answer = rooms.back()->next();
            QCOMPARE(typeOf(answer), i < 3 ? QStringLiteral("clip") : QStringLiteral("reject"));
            stamps.append(timestampOf(answer));
        }
        rooms[0]->send(clipMessage(clipMap(clipHash('5'), payload)));
        QCOMPARE(typeOf(rooms[0]->next()), QStringLiteral("clip"));

        rooms[1]->send(QJsonObject{{typeKey, QStringLiteral("delete")},
                                   {QStringLiteral("hashes"), QJsonArray{clipHash('1')}},
                                   {QStringLiteral("before"), stamps[1]}});
        QCOMPARE(typeOf(rooms[1]->next()), QStringLiteral("deleted"));
        rooms[3]->send(clipMessage(clipMap(clipHash('3'), payload)));
        QCOMPARE(typeOf(rooms[3]->next()), QStringLiteral("clip"));
        QVERIFY(nodes.node(1).log().contains("stored bytes"));

        QTRY_COMPARE_WITH_TIMEOUT(
            metric(nodes.node(0), QStringLiteral("dovrel_relay_stored_bytes")), 0, 15000);
    }

    // Waiting for a replica, a clip is acknowledged only once one holds it: with none, the
    // sender hears no echo and no other member sees the clip (the sender is told to try
    // again later); once a replica is attached, the clip sent again is acknowledged and
    // reaches the others.
    void clipWaitsForAReplica() {
        RedisProcess master;
        QVERIFY(master.start());
        RelayProcess nodeA, nodeB;
        const QStringList flags{QStringLiteral("--store"), master.url(),
                                QStringLiteral("--redis-wait-replicas"), QStringLiteral("1")};
        QVERIFY(nodeA.start(flags));
        QVERIFY(nodeB.start(flags));
        const QString room = roomToken('w');
        Client sender(nodeA.url()), watcher(nodeB.url());
        QCOMPARE(typeOf(sender.join(room)), QStringLiteral("history"));
        QCOMPARE(typeOf(watcher.join(room)), QStringLiteral("history"));
        sender.send(clipMessage(clipMap(clipHash('1'))));
        QVERIFY(sender.waitClosed(10000));
        QVERIFY(nodeA.log().contains("reached 0 of the 1 replicas asked in time"));
        while (sender.pending() > 0) {
            QVERIFY(typeOf(sender.next()) != QStringLiteral("clip"));
        }
        QCOMPARE(watcher.pending(), 0);

        RedisProcess replica;
        QVERIFY(replica.start(false, {QStringLiteral("--replicaof"), QStringLiteral("127.0.0.1"),
                                      QString::number(master.port())}));
        QTRY_VERIFY_WITH_TIMEOUT(master.command("INFO replication").contains("state=online"),
                                 15000);
        Client again(nodeA.url());
        QCOMPARE(typeOf(again.join(room)), QStringLiteral("history"));
        again.send(clipMessage(clipMap(clipHash('1')), true));
        const auto answer = again.next(10000);
        QVERIFY2(typeOf(answer) == QStringLiteral("ack") ||
                     typeOf(answer) == QStringLiteral("clip"),
                 (nodeA.log() + master.command("INFO replication")).constData());
        QCOMPARE(hashOf(watcher.next(10000)), clipHash('1'));
    }

    // Several nodes name a Redis Cluster: a lone server among them is refused at start
    // with the reason, rather than served as if it held every room's slot, whichever
    // node of the list answers first.
    void nodeListIsForAClusterOnly_data() {
        QTest::addColumn<QString>("nodes"); // %1: the lone server's port
        QTest::newRow("lone server named twice") << QStringLiteral("127.0.0.1:%1,127.0.0.1:%1");
        QTest::newRow("first node unreachable") << QStringLiteral("127.0.0.1:1,127.0.0.1:%1");
    }

    void nodeListIsForAClusterOnly() {
        QFETCH(QString, nodes);
        RedisProcess redis;
        QVERIFY(redis.start());
        RelayProcess node;
        QVERIFY(!node.start(
            {QStringLiteral("--store"), QStringLiteral("redis://") + nodes.arg(redis.port())}));
        QVERIFY2(node.log().contains("is not of a Redis Cluster"), node.log().constData());
    }

    // The password is read from a file, and never shows in the relay's log.
    void passwordComesFromAFile_data() {
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("right password") << QByteArray("s3cret-redis-pw\n") << true;
        QTest::newRow("wrong password") << QByteArray("wrong-redis-pw\n") << false;
    }

    void passwordComesFromAFile() {
        QFETCH(QByteArray, written);
        QFETCH(bool, accepted);
        RedisProcess redis;
        QVERIFY(redis.start(false,
                            {QStringLiteral("--requirepass"), QStringLiteral("s3cret-redis-pw")}));
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("redis-password")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(written);
        file.close();
        RelayProcess node;
        const bool started = node.start({QStringLiteral("--store"), redis.url(),
                                         QStringLiteral("--redis-password-file"), file.fileName()});
        QCOMPARE(started, accepted);
        if (accepted) {
            Client client(node.url());
            (void)client.join(roomToken('p'));
            client.send(clipMessage(clipMap(clipHash('1'))));
            QCOMPARE(hashOf(client.next()), clipHash('1'));
        } else {
            QVERIFY(node.log().contains("cannot start"));
        }
        node.stop();
        QVERIFY(!node.log().contains(written.trimmed()));
    }
};

QTEST_MAIN(TestRelayRedis)
#include "tst_relay_redis.moc"
