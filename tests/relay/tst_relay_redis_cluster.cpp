// A real Redis Cluster of three masters and three replicas: the slot map read from it
// routes every key to the master that serves it, the redirections it answers with are
// read as it meant them, and a killed master's replica takes over its slots.

#include "redis_cluster_fixture.h"
#include "relay/slot_map.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QScopeGuard>
#include <QSet>
#include <hiredis/hiredis.h>

using namespace dovrel::relay;
using namespace dovrel::relaytest;
using namespace Qt::StringLiterals;

namespace {

/// A blocking hiredis connection to one node, answering with trees.
class Connection {
public:
    explicit Connection(int port)
        : _context(redisConnect("127.0.0.1", port)) {}
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection() {
        if (_context) {
            redisFree(_context);
        }
    }

    ReplyTree run(const std::vector<std::string> &args) {
        if (!_context || _context->err) {
            return ReplyTree::error("not connected");
        }
        std::vector<const char *> argv;
        std::vector<std::size_t> lengths;
        for (const auto &arg : args) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        auto *reply = static_cast<redisReply *>(
            redisCommandArgv(_context, int(argv.size()), argv.data(), lengths.data()));
        ReplyTree tree = fromRedisReply(reply);
        freeReplyObject(reply);
        return tree;
    }

private:
    redisContext *_context;
};

QString describe(const ClusterNode *node) {
    return node ? QStringLiteral("%1:%2").arg(QString::fromStdString(node->host)).arg(node->port)
                : QStringLiteral("-");
}

QString describe(const ReplyTree &reply) {
    switch (reply.type) {
    case ReplyTree::Type::Nil:
        return u"(nil)"_s;
    case ReplyTree::Type::Integer:
        return QString::number(reply.integer);
    case ReplyTree::Type::Array:
        return u"(array)"_s;
    default:
        return QString::fromStdString(reply.text);
    }
}

/// A device that keeps at it across a failover: it joins again whenever the relay closed
/// its connection (it tells devices to try again later while a master is missing), and
/// sends a clip again until the relay acknowledges it.
class Device {
public:
    Device(QUrl url, QString token)
        : _url(std::move(url))
        , _token(std::move(token)) {}

    /// Whether the relay acknowledged the clip before the deadline.
    [[nodiscard]] bool send(const QString &hash, const QDeadlineTimer &deadline) {
        bool resend = false;
        while (!deadline.hasExpired()) {
            if (!ensureJoined()) {
                QTest::qWait(100);
                continue;
            }
            _client->send(clipMessage(clipMap(hash), resend));
            resend = true;
            const QDeadlineTimer answer(3000);
            while (!answer.hasExpired() && !_client->isClosed()) {
                const auto message =
                    _client->next(int(std::max<qint64>(1, answer.remainingTime())));
                note(message);
                const QString type = typeOf(message);
                if ((type == QStringLiteral("clip") && hashOf(message) == hash) ||
                    (type == QStringLiteral("ack") &&
                     message.value(QStringLiteral("hash")).toString() == hash)) {
                    return true;
                }
            }
        }
        return false;
    }

    /// Whether the device has seen the clip, live or in a history, before the deadline.
    [[nodiscard]] bool sees(const QString &hash, const QDeadlineTimer &deadline) {
        while (!_seen.contains(hash) && !deadline.hasExpired()) {
            if (!ensureJoined()) {
                QTest::qWait(100);
                continue;
            }
            note(_client->next(200));
        }
        return _seen.contains(hash);
    }

private:
    QUrl _url;
    QString _token;
    std::unique_ptr<Client> _client;
    QSet<QString> _seen;

    bool ensureJoined() {
        if (_client && !_client->isClosed()) {
            return true;
        }
        _client = std::make_unique<Client>(_url);
        const auto history = _client->join(_token);
        if (typeOf(history) != QStringLiteral("history")) {
            _client.reset();
            return false;
        }
        note(history);
        return true;
    }

    void note(const QJsonObject &message) {
        const QString type = typeOf(message);
        if (type == QStringLiteral("clip")) {
            _seen.insert(hashOf(message));
        } else if (type == QStringLiteral("history")) {
            for (const auto &hash : hashesOf(message.value(QStringLiteral("clips")).toArray())) {
                _seen.insert(hash);
            }
        }
    }
};

/// The room token whose room lives in a slot served by one of `masters`, or nothing.
std::optional<std::pair<QString, int>> roomOn(const RedisCluster &cluster,
                                              const QList<int> &masters) {
    for (char seed = 'a'; seed <= 'z'; ++seed) {
        const QString token = roomToken(seed);
        const QByteArray id =
            QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha256).toHex();
        const int slot = keySlot(id.toStdString());
        if (masters.contains(cluster.masterOf(slot))) {
            return std::pair{token, slot};
        }
    }
    return std::nullopt;
}

} // namespace

class TestRelayRedisCluster : public QObject {
    Q_OBJECT

private:
    RedisCluster _cluster;
    QList<int> _orphaned; ///< nodes killed, and masters left with no replica

    SlotMap readMap(int node) {
        Connection connection(_cluster.port(node));
        return SlotMap::fromShards(connection.run({"CLUSTER", "SHARDS"}), "127.0.0.1");
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(_cluster.start()); }

    void cleanupTestCase() {
        _cluster.stop();
        for (int i = 0; i < _cluster.count(); ++i) {
            QVERIFY2(_cluster.cli(i, {u"PING"_s}).isEmpty(), "a node still answers");
        }
    }

    // Both replies name the masters the cluster itself reports, slot for slot.
    void slotMapsMatchTheCluster() {
        Connection connection(_cluster.port(0));
        const SlotMap shards =
            SlotMap::fromShards(connection.run({"CLUSTER", "SHARDS"}), "127.0.0.1");
        const SlotMap fromSlots =
            SlotMap::fromSlots(connection.run({"CLUSTER", "SLOTS"}), "127.0.0.1");
        QVERIFY(shards.complete());
        QVERIFY(fromSlots.complete());

        QStringList expected;
        for (const int master : _cluster.masters()) {
            expected << _cluster.address(master);
        }
        QCOMPARE(expected.size(), 3);
        QStringList listed;
        for (const auto &node : shards.masters()) {
            listed << describe(&node);
        }
        listed.sort();
        expected.sort();
        QCOMPARE(listed, expected);

        for (const auto &range : _cluster.slotRanges(0)) {
            for (int slot = range.first; slot <= range.last; ++slot) {
                QCOMPARE(describe(shards.master(slot)), _cluster.address(range.master));
                QCOMPARE(describe(fromSlots.master(slot)), _cluster.address(range.master));
            }
        }
    }

    void keysLandOnTheirMasters_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("room key") << QByteArray("room:{k9Zx}:order");
        QTest::newRow("room channel") << QByteArray("{k9Zx}:events");
        QTest::newRow("plain") << QByteArray("stored-bytes");
        QTest::newRow("empty tag") << QByteArray("{}stored");
        QTest::newRow("unclosed tag") << QByteArray("a{b");
        QTest::newRow("binary") << QByteArray("\x00{\xff}\x01", 5);
    }
    void keysLandOnTheirMasters() {
        QFETCH(QByteArray, key);
        const std::string name(key.constData(), std::size_t(key.size()));
        const int slot = keySlot(name);
        Connection any(_cluster.port(0));
        QCOMPARE(int(any.run({"CLUSTER", "KEYSLOT", name}).integer), slot);

        const SlotMap map = readMap(0);
        const ClusterNode *owner = map.master(slot);
        QVERIFY(owner);
        QCOMPARE(describe(Connection(owner->port).run({"SET", name, "v"})), u"OK"_s);

        for (const auto &other : map.masters()) {
            if (other == *owner) {
                continue;
            }
            const ReplyTree answer = Connection(other.port).run({"GET", name});
            QCOMPARE(answer.type, ReplyTree::Type::Error);
            const auto redirection = parseRedirection(answer.text, "127.0.0.1");
            QVERIFY2(redirection.has_value(), answer.text.c_str());
            QVERIFY(redirection->kind == Redirection::Kind::Moved);
            QCOMPARE(redirection->slot, slot);
            QCOMPARE(describe(&redirection->node), describe(owner));
        }
    }

    // While a slot moves, its old master sends a key it no longer holds to the new one
    // for that command only (ASK); the new one serves it only after ASKING.
    void askWhileASlotMoves() {
        const std::string key = "{moving}k";
        const int slot = keySlot(key);
        SlotMap map = readMap(0);
        const ClusterNode source = *map.master(slot);
        ClusterNode target;
        for (const auto &node : map.masters()) {
            if (!(node == source)) {
                target = node;
            }
        }
        Connection from(source.port);
        Connection to(target.port);
        const std::string sourceId = from.run({"CLUSTER", "MYID"}).text;
        const std::string targetId = to.run({"CLUSTER", "MYID"}).text;
        const std::string slotText = std::to_string(slot);
        auto restore = qScopeGuard([&] {
            to.run({"CLUSTER", "SETSLOT", slotText, "STABLE"});
            from.run({"CLUSTER", "SETSLOT", slotText, "STABLE"});
        });
        QCOMPARE(describe(to.run({"CLUSTER", "SETSLOT", slotText, "IMPORTING", sourceId})),
                 u"OK"_s);
        QCOMPARE(describe(from.run({"CLUSTER", "SETSLOT", slotText, "MIGRATING", targetId})),
                 u"OK"_s);

        const ReplyTree asked = from.run({"GET", key});
        const auto ask = parseRedirection(asked.text, "127.0.0.1");
        QVERIFY2(ask.has_value(), asked.text.c_str());
        QVERIFY(ask->kind == Redirection::Kind::Ask);
        QCOMPARE(ask->slot, slot);
        QCOMPARE(describe(&ask->node), describe(&target));
        map.follow(*ask);
        QCOMPARE(describe(map.master(slot)), describe(&source));
        QVERIFY(!map.stale());

        const auto moved = parseRedirection(to.run({"GET", key}).text, "127.0.0.1");
        QVERIFY(moved.has_value() && moved->kind == Redirection::Kind::Moved);
        QCOMPARE(describe(&moved->node), describe(&source));
        QCOMPARE(describe(to.run({"ASKING"})), u"OK"_s);
        QCOMPARE(to.run({"GET", key}).type, ReplyTree::Type::Nil);
    }

    // What the load tool reads to share Redis's CPU among the masters.
    void nodesReportTheirCpu() {
        for (int i = 0; i < _cluster.count(); ++i) {
            const QByteArray info = _cluster.cli(i, {u"INFO"_s, u"cpu"_s});
            QVERIFY2(dovrel::rediscluster::cpuSeconds(info.toStdString()) > 0, info.constData());
        }
    }

    // The stored-bytes budget spans the cluster: rooms on three masters, through two
    // relays, fill it together; a fourth room is refused until a removal frees space, and
    // idle rooms leave the count on every master once their history's age has passed.
    void storedBytesBudgetSpansTheMasters() {
        RelayNodes nodes;
        QVERIFY(nodes.start(2, {u"--max-stored-bytes"_s, u"1MiB"_s, u"--history-ttl"_s, u"8s"_s},
                            _cluster.url()));
        const QString payload(300 * 1024, u'S');
        std::vector<std::unique_ptr<Client>> rooms;
        QStringList stamps;
        QList<int> used;
        for (const int master : _cluster.masters()) {
            const auto room = roomOn(_cluster, {master});
            QVERIFY(room.has_value());
            rooms.push_back(std::make_unique<Client>(nodes.url(int(rooms.size()))));
            QCOMPARE(typeOf(rooms.back()->join(room->first)), u"history"_s);
            rooms.back()->send(clipMessage(clipMap(clipHash(char('0' + rooms.size())), payload)));
            const auto answer = rooms.back()->next();
            QCOMPARE(typeOf(answer), u"clip"_s);
            stamps << timestampOf(answer);
        }
        QCOMPARE(int(rooms.size()), 3);
        // Each node sums every master's counters at least once a second.
        for (int node = 0; node < 2; ++node) {
            QTRY_VERIFY_WITH_TIMEOUT(
                metric(nodes.node(node), u"dovrel_relay_stored_bytes"_s) > 900 * 1024, 5000);
        }
        Client fourth(nodes.url(1));
        (void)fourth.join(roomToken('Z'));
        fourth.send(clipMessage(clipMap(clipHash('z'), payload)));
        QCOMPARE(typeOf(fourth.next()), u"reject"_s);

        rooms[1]->send(QJsonObject{{typeKey, u"delete"_s},
                                   {u"hashes"_s, QJsonArray{clipHash('2')}},
                                   {u"before"_s, stamps[1]}});
        QCOMPARE(typeOf(rooms[1]->next()), u"deleted"_s);
        for (int node = 0; node < 2; ++node) {
            QTRY_VERIFY_WITH_TIMEOUT(
                metric(nodes.node(node), u"dovrel_relay_stored_bytes"_s) < 700 * 1024, 5000);
        }
        fourth.send(clipMessage(clipMap(clipHash('y'), payload)));
        QCOMPARE(typeOf(fourth.next()), u"clip"_s);

        for (int node = 0; node < 2; ++node) {
            QTRY_COMPARE_WITH_TIMEOUT(metric(nodes.node(node), u"dovrel_relay_stored_bytes"_s), 0,
                                      30000);
        }
    }

    // A room's slot moves to another master, keys and all, while two relays serve it: the
    // relays follow it there (their commands are answered MOVED, their subscription is
    // dropped by the old master) without a restart, and nothing is lost.
    void relaysFollowARoomsSlotToAnotherMaster() {
        const auto masters = _cluster.masters();
        const auto room = roomOn(_cluster, QList<int>(masters.begin(), masters.end()));
        QVERIFY(room.has_value());
        const auto [token, slot] = *room;
        const SlotMap map = readMap(_cluster.masters().front());
        const ClusterNode source = *map.master(slot);
        ClusterNode target;
        for (const auto &node : map.masters()) {
            if (!(node == source)) {
                target = node;
            }
        }
        RelayNodes nodes;
        QVERIFY(nodes.start(2, {}, _cluster.url()));
        Device sender(nodes.url(0), token);
        Device receiver(nodes.url(1), token);
        const auto hash = [](int i) { return clipHash(char('a' + i)); };
        for (int i = 0; i < 3; ++i) {
            QVERIFY(sender.send(hash(i), QDeadlineTimer(10000)));
            QVERIFY(receiver.sees(hash(i), QDeadlineTimer(10000)));
        }

        Connection from(source.port);
        Connection to(target.port);
        const std::string sourceId = from.run({"CLUSTER", "MYID"}).text;
        const std::string targetId = to.run({"CLUSTER", "MYID"}).text;
        const std::string slotText = std::to_string(slot);
        QCOMPARE(describe(to.run({"CLUSTER", "SETSLOT", slotText, "IMPORTING", sourceId})),
                 u"OK"_s);
        QCOMPARE(describe(from.run({"CLUSTER", "SETSLOT", slotText, "MIGRATING", targetId})),
                 u"OK"_s);
        const ReplyTree keys = from.run({"CLUSTER", "GETKEYSINSLOT", slotText, "1000"});
        QVERIFY(!keys.elements.empty());
        std::vector<std::string> migrate{
            "MIGRATE", target.host, std::to_string(target.port), "", "0", "5000", "KEYS"};
        for (const auto &key : keys.elements) {
            migrate.push_back(key.text);
        }
        QCOMPARE(describe(from.run(migrate)), u"OK"_s);
        for (const int master : _cluster.masters()) {
            Connection each(_cluster.port(master));
            QCOMPARE(describe(each.run({"CLUSTER", "SETSLOT", slotText, "NODE", targetId})),
                     u"OK"_s);
        }

        for (int i = 3; i < 7; ++i) {
            QVERIFY2(sender.send(hash(i), QDeadlineTimer(20000)), qPrintable(QString::number(i)));
        }
        for (int i = 3; i < 7; ++i) {
            QVERIFY2(receiver.sees(hash(i), QDeadlineTimer(20000)), qPrintable(QString::number(i)));
        }
        Client late(nodes.url(1));
        const auto kept = hashesOf(late.join(token).value(u"clips"_s).toArray());
        for (int i = 0; i < 7; ++i) {
            QVERIFY2(kept.contains(hash(i)), qPrintable(QString::number(i)));
        }
        QCOMPARE(_cluster.address(_cluster.masterOf(slot)),
                 QStringLiteral("%1:%2").arg(QString::fromStdString(target.host)).arg(target.port));
    }

    // Two relays on the cluster, a device sending on one and another receiving on the
    // other; the master of the room's slot is killed while clips flow. Its replica takes
    // over, and the relays carry on without a restart: every clip sent is acknowledged in
    // the end and reaches the other device. Waiting for a replica, no acknowledged clip is
    // lost with the master, and once the promoted master has no replica of its own no
    // clip is acknowledged.
    void relaysCarryOnAcrossAFailover_data() {
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<bool>("keepsAcknowledged");
        QTest::newRow("replicated asynchronously") << QStringList() << false;
        QTest::newRow("acknowledged once a replica holds it")
            << QStringList{u"--redis-wait-replicas"_s, u"1"_s} << true;
    }

    void relaysCarryOnAcrossAFailover() {
        QFETCH(QStringList, flags);
        QFETCH(bool, keepsAcknowledged);
        // A master that still has a replica, and not the one the last case kills.
        QList<int> candidates;
        const int spared = _cluster.masterOf(keySlot("{failover}k"));
        for (const int master : _cluster.masters()) {
            if (master != spared && !_orphaned.contains(master)) {
                candidates << master;
            }
        }
        const auto room = roomOn(_cluster, candidates);
        QVERIFY(room.has_value());
        const auto [token, slot] = *room;

        RelayProcess nodeA, nodeB;
        QVERIFY(nodeA.start(flags + QStringList{u"--store"_s, _cluster.url()}));
        QVERIFY(nodeB.start(flags + QStringList{u"--store"_s, _cluster.url()}));
        Device sender(nodeA.url(), token);
        Device receiver(nodeB.url(), token);
        QList<int> acknowledged;
        const auto hash = [](int i) {
            return QString::fromLatin1(
                QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256)
                    .toBase64());
        };
        const auto sendAndReceive = [&](int first, int last) {
            for (int i = first; i < last; ++i) {
                QVERIFY2(sender.send(hash(i), QDeadlineTimer(30000)),
                         qPrintable(QString::number(i) + u'\n' +
                                    QString::fromUtf8(nodeA.log().right(3000))));
                acknowledged << i;
            }
            for (int i = first; i < last; ++i) {
                QVERIFY2(receiver.sees(hash(i), QDeadlineTimer(30000)), qPrintable(hash(i)));
            }
        };
        sendAndReceive(0, 5);
        if (QTest::currentTestFailed()) {
            return;
        }

        const int former = _cluster.killMaster(slot);
        QVERIFY(former >= 0);
        _orphaned << former;
        if (keepsAcknowledged) {
            // Sent as the master dies: acknowledged or not, never acknowledged and lost.
            if (sender.send(hash(5), QDeadlineTimer(3000))) {
                acknowledged << 5;
            }
        } else {
            sendAndReceive(5, 15);
            if (QTest::currentTestFailed()) {
                return;
            }
        }
        const auto promoted = _cluster.waitForFailover(slot, former);
        QVERIFY(promoted.has_value());
        _orphaned << *promoted; // a master now, with no replica of its own
        if (keepsAcknowledged) {
            // No replica is left to confirm a clip: none is acknowledged, and the device
            // is told to try again later.
            QVERIFY(!sender.send(hash(6), QDeadlineTimer(15000)));
            QVERIFY(nodeA.log().contains("of the 1 replicas asked in time"));
        } else {
            sendAndReceive(15, 20);
            if (QTest::currentTestFailed()) {
                return;
            }
        }

        Client late(nodeB.url());
        const auto kept = hashesOf(late.join(token).value(u"clips"_s).toArray());
        for (const int clip : acknowledged) {
            // Replicated asynchronously, the clips acknowledged just before the master
            // died may be gone with it.
            if (keepsAcknowledged || clip >= 15) {
                QVERIFY2(kept.contains(hash(clip)), qPrintable(QString::number(clip)));
            }
        }
        QVERIFY(nodeA.log().contains("redis: a cluster of 3 masters"));
    }

    // Runs last: the cluster has one master fewer afterwards.
    void aKilledMastersReplicaTakesOver() {
        const std::string key = "{failover}k";
        const int slot = keySlot(key);
        const int former = _cluster.masterOf(slot);
        QVERIFY(former >= 0);
        {
            Connection master(_cluster.port(former));
            QCOMPARE(describe(master.run({"SET", key, "kept"})), u"OK"_s);
            // Acknowledged by its replica: the write outlives the master.
            QCOMPARE(master.run({"WAIT", "1", "5000"}).integer, 1LL);
        }

        QElapsedTimer elapsed;
        elapsed.start();
        QCOMPARE(_cluster.killMaster(slot), former);
        const auto promoted = _cluster.waitForFailover(slot, former);
        QVERIFY(promoted.has_value());
        qInfo("failover took %lld ms", elapsed.elapsed());
        QVERIFY(*promoted != former);

        int asked = 0;
        while (!_cluster.alive(asked)) {
            ++asked;
        }
        const SlotMap map = readMap(asked);
        QVERIFY(map.complete());
        QCOMPARE(describe(map.master(slot)), _cluster.address(*promoted));
        QCOMPARE(int(map.masters().size()), 3);
        QCOMPARE(describe(Connection(_cluster.port(*promoted)).run({"GET", key})), u"kept"_s);
    }
};

QTEST_GUILESS_MAIN(TestRelayRedisCluster)
#include "tst_relay_redis_cluster.moc"
