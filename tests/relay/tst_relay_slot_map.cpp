// Routing keys to the masters of a Redis Cluster: key slots (with hash tags), the slot
// map read from CLUSTER SHARDS and CLUSTER SLOTS replies, MOVED and ASK, and the
// conversion from hiredis's replies.

#include "relay/redis_cluster.h"
#include "relay/slot_map.h"

#include <QTest>
#include <hiredis/hiredis.h>

using namespace dovrel::relay;
using namespace Qt::StringLiterals;

// Tests the routing layer of a Redis Cluster client: crc16 and keySlot against fixed answers,
// SlotMap built from CLUSTER SHARDS and CLUSTER SLOTS replies, the errors raised for malformed
// replies, parsing of MOVED and ASK errors, how follow changes a map, conversion from hiredis
// replies, slotTag for every slot, and how clusterAction sorts errors. The helpers in the
// anonymous namespace build ReplyTree values by hand, the SlotMap factories read them, and
// checkMap probes the result through master(slot) and masters(). Each data-driven test pairs a
// _data slot that adds rows with a slot that reads one row through QFETCH. ReplyTree is registered
// as a metatype here so it can be used as a QTest column type.
Q_DECLARE_METATYPE(dovrel::relay::ReplyTree)

namespace {

// Wraps ReplyTree::string so the reply literals below stay short; n and a do the same for numbers
// and arrays.
ReplyTree s(const char *text) {
    return ReplyTree::string(text);
}
ReplyTree n(long long value) {
    return ReplyTree::number(value);
}
ReplyTree a(std::vector<ReplyTree> values) {
    return ReplyTree::array(std::move(values));
}

/// A node as CLUSTER SHARDS lists it.
ReplyTree shardNode(const char *ip, long long port, const char *role, const char *health = "online",
                    const char *endpoint = nullptr) {
    // The node is a flat array of alternating field names and values. The id and
    // replication-offset values are fixed filler. Only a null endpoint is replaced by the ip, so
    // passing "" keeps an empty endpoint, which the "no address at all" row depends on.
    return a({s("id"), s("0123abcd"), s("port"), n(port), s("ip"), s(ip), s("endpoint"),
              s(endpoint ? endpoint : ip), s("role"), s(role), s("replication-offset"), n(42),
              s("health"), s(health)});
}

// Ranges are one flat list of first and last slots in pairs, so {0, 9, 100, 100} means slots 0 to
// 9 plus slot 100.
ReplyTree shard(std::vector<ReplyTree> ranges, std::vector<ReplyTree> nodes) {
    return a({s("slots"), a(std::move(ranges)), s("nodes"), a(std::move(nodes))});
}

/// A node as CLUSTER SLOTS lists it (Redis 7 adds the metadata map).
ReplyTree slotsNode(ReplyTree host, long long port, std::vector<ReplyTree> metadata = {}) {
    // The host is taken as a ReplyTree rather than text so rows can pass nil or a number. The
    // fourth element is the metadata list of alternating names and values, left empty unless a row
    // supplies one.
    return a({std::move(host), n(port), s("0123abcd"), a(std::move(metadata))});
}

// Returns "-" for a null node, so an unserved slot compares as text just like a served one.
QString describe(const ClusterNode *node) {
    return node ? QStringLiteral("%1:%2").arg(QString::fromStdString(node->host)).arg(node->port)
                : QStringLiteral("-");
}

/// "slot=host:port" for the slots probed, "slot=-" where no master serves the slot.
void checkMap(const SlotMap &map, const QStringList &probes, const QStringList &masters) {
    for (const QString &probe : probes) {
        const auto parts = probe.split(u'=');
        QCOMPARE(describe(map.master(parts[0].toInt())), parts[1]);
    }
    // The lists are compared in order, so each expected list fixes the order in which masters()
    // yields nodes. A node that serves several ranges must appear only once.
    QStringList listed;
    for (const auto &node : map.masters()) {
        listed << describe(&node);
    }
    QCOMPARE(listed, masters);
}

// The first shard lists its replica before its master, so the master has to be chosen by role and
// not by position. The three ranges cover 0 to 16383 with no gap, which makes the map complete.
ReplyTree threeShards() {
    return a({
        shard({n(0), n(5460)},
              {shardNode("127.0.0.1", 7003, "replica"), shardNode("127.0.0.1", 7000, "master")}),
        shard({n(5461), n(10922)},
              {shardNode("127.0.0.1", 7001, "master"), shardNode("127.0.0.1", 7004, "replica")}),
        shard({n(10923), n(16383)},
              {shardNode("127.0.0.1", 7002, "master"), shardNode("127.0.0.1", 7005, "replica")}),
    });
}

} // namespace

class TestRelaySlotMap : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void crc16KnownAnswers_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("crc");
        // clang-format off
        QTest::newRow("check value") << QByteArray("123456789") << 0x31C3;
        // crc16 of an empty input is 0; with that, the empty key in keySlots lands in slot 0.
        QTest::newRow("empty") << QByteArray() << 0x0000;
        QTest::newRow("one byte") << QByteArray("A") << 0x58E5;
        // The length is given explicitly so that both 0xff bytes are counted as data.
        QTest::newRow("high bytes") << QByteArray("\xff\xff", 2) << 0x1D0F;
        QTest::newRow("sentence") << QByteArray("The quick brown fox jumps over the lazy dog") << 0xF0C8;
        // clang-format on
    }
    void crc16KnownAnswers() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, crc);
        // The string_view is built from the data pointer and size, so every byte is hashed,
        // including any zero bytes.
        QCOMPARE(int(crc16(std::string_view(bytes.constData(), std::size_t(bytes.size())))), crc);
    }

    // Expected slots are what a Redis 7 server answered to CLUSTER KEYSLOT.
    void keySlots_data() {
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<int>("slot");
        // clang-format off
        QTest::newRow("empty key") << QByteArray("") << 0;
        QTest::newRow("plain") << QByteArray("foo") << 12182;
        QTest::newRow("plain digits") << QByteArray("123456789") << 12739;
        QTest::newRow("tag alone") << QByteArray("{a}") << 15495;
        // Only the text between the braces is hashed, so "x{a}y" lands in the same slot as "{a}"
        // (15495).
        QTest::newRow("tag inside") << QByteArray("x{a}y") << 15495;
        QTest::newRow("same tag, other key 1") << QByteArray("{user1000}.following") << 3443;
        QTest::newRow("same tag, other key 2") << QByteArray("{user1000}.followers") << 3443;
        QTest::newRow("room keys") << QByteArray("room:{abc}:log") << 7638;
        // An empty first tag "{}" does not make the following "{bar}" the tag. The whole key is
        // hashed instead.
        QTest::newRow("empty tag hashes whole key") << QByteArray("foo{}{bar}") << 8363;
        QTest::newRow("only empty tag") << QByteArray("{}") << 15257;
        // The tag starts after the first '{' and ends at the next '}', so the tag here is "{bar".
        QTest::newRow("first brace opens") << QByteArray("foo{{bar}}zap") << 4015;
        QTest::newRow("first tag only") << QByteArray("foo{bar}{zap}") << 5061;
        // Without a closing brace there is no tag, so the whole key is hashed.
        QTest::newRow("open without close") << QByteArray("a{b") << 13340;
        QTest::newRow("lone open") << QByteArray("{") << 4092;
        QTest::newRow("lone close") << QByteArray("}") << 12090;
        // A '}' that comes before any '{' is ignored. The tag is then "c".
        QTest::newRow("close before open") << QByteArray("a}b{c}") << 7365;
        // The tag is the single character "{", so this key lands in 4092, the same slot as the
        // lone "{" key one row above.
        QTest::newRow("tag is an open brace") << QByteArray("{{}}") << 4092;
        QTest::newRow("utf-8 bytes") << QByteArray("\xc3\xbcn\xc3\xaf") << 9441;
        // Tagging the same UTF-8 bytes gives the same slot (9441) as hashing them bare.
        QTest::newRow("utf-8 tag") << QByteArray("{\xc3\xbcn\xc3\xaf}x") << 9441;
        // clang-format on
    }
    void keySlots() {
        QFETCH(QByteArray, key);
        QFETCH(int, slot);
        QCOMPARE(keySlot(std::string_view(key.constData(), std::size_t(key.size()))), slot);
    }

    void shardsReplies_data() {
        QTest::addColumn<ReplyTree>("reply");
        QTest::addColumn<QStringList>("probes");
        QTest::addColumn<QStringList>("masters");
        // Whether every slot from 0 to 16383 is served by some master.
        QTest::addColumn<bool>("complete");

        QTest::newRow("three masters, replicas beside")
            << threeShards()
            << QStringList{u"0=127.0.0.1:7000"_s, u"5460=127.0.0.1:7000"_s,
                           u"5461=127.0.0.1:7001"_s, u"16383=127.0.0.1:7002"_s}
            << QStringList{u"127.0.0.1:7000"_s, u"127.0.0.1:7001"_s, u"127.0.0.1:7002"_s} << true;
        // The ranges are 0 to 9 and 100 to 100, so slots 10 and 101 are unserved and the map is
        // not complete.
        QTest::newRow("several ranges, some slots unserved")
            << a({shard({n(0), n(9), n(100), n(100)}, {shardNode("10.0.0.1", 6379, "master")})})
            << QStringList{u"9=10.0.0.1:6379"_s, u"10=-"_s, u"100=10.0.0.1:6379"_s, u"101=-"_s}
            << QStringList{u"10.0.0.1:6379"_s} << false;
        // A master whose health is "failed" is passed over in favour of the online master in the
        // same shard.
        QTest::newRow("failed master listed before its replacement")
            << a({shard({n(0), n(16383)}, {shardNode("127.0.0.1", 7000, "master", "failed"),
                                           shardNode("127.0.0.1", 7003, "master", "online")})})
            << QStringList{u"0=127.0.0.1:7003"_s} << QStringList{u"127.0.0.1:7003"_s} << true;
        // A shard with an empty slot list adds no master, even though it lists one.
        QTest::newRow("failed master alone in a shard without slots")
            << a({shard({}, {shardNode("127.0.0.1", 7000, "master", "failed")}),
                  shard({n(0), n(16383)}, {shardNode("127.0.0.1", 7003, "master")})})
            << QStringList{u"0=127.0.0.1:7003"_s} << QStringList{u"127.0.0.1:7003"_s} << true;
        // When a node gives an endpoint, that endpoint is used as the host instead of the ip.
        QTest::newRow("endpoint preferred to ip")
            << a({shard({n(0), n(16383)},
                        {shardNode("10.0.0.1", 6379, "master", "online", "redis-a.internal")})})
            << QStringList{u"0=redis-a.internal:6379"_s} << QStringList{u"redis-a.internal:6379"_s}
            << true;
        // An endpoint of "?" counts as unknown, so the ip is used instead.
        QTest::newRow("unknown endpoint falls back to ip")
            << a({shard({n(0), n(16383)}, {shardNode("10.0.0.1", 6379, "master", "online", "?")})})
            << QStringList{u"0=10.0.0.1:6379"_s} << QStringList{u"10.0.0.1:6379"_s} << true;
        // When both the ip and the endpoint are empty, the host passed to fromShards stands in for
        // them.
        QTest::newRow("no address at all is the host asked")
            << a({shard({n(0), n(16383)}, {shardNode("", 6379, "master", "online", "")})})
            << QStringList{u"0=asked.example:6379"_s} << QStringList{u"asked.example:6379"_s}
            << true;
        // An empty shard list gives no masters, leaves every slot unserved and yields an
        // incomplete map.
        QTest::newRow("no shards") << a({}) << QStringList{u"0=-"_s} << QStringList{} << false;
    }
    void shardsReplies() {
        QFETCH(ReplyTree, reply);
        QFETCH(QStringList, probes);
        QFETCH(QStringList, masters);
        QFETCH(bool, complete);
        // The second argument is the host the command was sent to. It is used only where a node
        // gives no usable address.
        const SlotMap map = SlotMap::fromShards(reply, "asked.example");
        checkMap(map, probes, masters);
        QCOMPARE(map.complete(), complete);
        // A map freshly built from a reply is never stale; followsMovedNotAsk shows a MOVED making
        // it stale.
        QVERIFY(!map.stale());
    }

    void slotsReplies_data() {
        QTest::addColumn<ReplyTree>("reply");
        QTest::addColumn<QStringList>("probes");
        QTest::addColumn<QStringList>("masters");

        // In each range the first node is the master and the nodes after it are replicas, which
        // are left out of masters().
        QTest::newRow("three ranges, master first")
            << a({a({n(0), n(5460), slotsNode(s("127.0.0.1"), 7000),
                     slotsNode(s("127.0.0.1"), 7003)}),
                  a({n(5461), n(10922), slotsNode(s("127.0.0.1"), 7001)}),
                  a({n(10923), n(16383), slotsNode(s("127.0.0.1"), 7002),
                     slotsNode(s("127.0.0.1"), 7005)})})
            << QStringList{u"0=127.0.0.1:7000"_s, u"10922=127.0.0.1:7001"_s,
                           u"10923=127.0.0.1:7002"_s}
            << QStringList{u"127.0.0.1:7000"_s, u"127.0.0.1:7001"_s, u"127.0.0.1:7002"_s};
        // ::1:7000 serves two ranges that are not next to each other, yet it is listed once. Slot
        // 300 lies outside every range.
        QTest::newRow("one master over two ranges")
            << a({a({n(0), n(99), slotsNode(s("::1"), 7000)}),
                  a({n(100), n(199), slotsNode(s("::2"), 7001)}),
                  a({n(200), n(299), slotsNode(s("::1"), 7000)})})
            << QStringList{u"50=::1:7000"_s, u"150=::2:7001"_s, u"250=::1:7000"_s, u"300=-"_s}
            << QStringList{u"::1:7000"_s, u"::2:7001"_s};
        // A nil host falls back to the host asked, just as an empty string does in the next row.
        QTest::newRow("nil host is the host asked")
            << a({a({n(0), n(16383), slotsNode(ReplyTree::nil(), 7000)})})
            << QStringList{u"0=asked.example:7000"_s} << QStringList{u"asked.example:7000"_s};
        QTest::newRow("empty host is the host asked")
            << a({a({n(0), n(16383), slotsNode(s(""), 7000)})})
            << QStringList{u"0=asked.example:7000"_s} << QStringList{u"asked.example:7000"_s};
        // The hostname "?" is replaced by the "ip" entry in the node's metadata.
        QTest::newRow("unknown hostname falls back to the ip given")
            << a({a({n(0), n(16383), slotsNode(s("?"), 7000, {s("ip"), s("10.0.0.7")})})})
            << QStringList{u"0=10.0.0.7:7000"_s} << QStringList{u"10.0.0.7:7000"_s};
    }
    void slotsReplies() {
        QFETCH(ReplyTree, reply);
        QFETCH(QStringList, probes);
        QFETCH(QStringList, masters);
        // complete() is not checked for CLUSTER SLOTS replies.
        checkMap(SlotMap::fromSlots(reply, "asked.example"), probes, masters);
    }

    void malformedReplies_data() {
        QTest::addColumn<bool>("shards");
        QTest::addColumn<ReplyTree>("reply");
        QTest::addColumn<QString>("message");

        // Puts a single node into one shard that serves slots 0 to 10, so the reader gets as far
        // as checking that node.
        const auto shardOf = [](ReplyTree node) { return a({shard({n(0), n(10)}, {node})}); };
        // clang-format off
        QTest::newRow("shards: an error") << true << ReplyTree::error("ERR unknown command") << u"expected a list of shards"_s;
        // A name with no value is an odd-length list, so it cannot be read as pairs.
        QTest::newRow("shards: odd fields") << true << a({a({s("slots")})}) << u"expected a list of names and values"_s;
        QTest::newRow("shards: no slots") << true << a({a({s("nodes"), a({})})}) << u"no list of slot ranges"_s;
        // A range list with an odd count is reported the same way as a missing range list.
        QTest::newRow("shards: half a range") << true << a({shard({n(0)}, {})}) << u"no list of slot ranges"_s;
        QTest::newRow("shards: no nodes") << true << a({a({s("slots"), a({})})}) << u"no list of nodes"_s;
        QTest::newRow("shards: no master") << true << a({shard({n(0), n(1)}, {shardNode("h", 1, "replica")})}) << u"has no master"_s;
        QTest::newRow("shards: node without role") << true << shardOf(a({s("port"), n(1)})) << u"has no role"_s;
        QTest::newRow("shards: slot too high") << true << a({shard({n(0), n(16384)}, {shardNode("h", 1, "master")})}) << u"from 0 to 16383"_s;
        QTest::newRow("shards: slot negative") << true << a({shard({n(-1), n(5)}, {shardNode("h", 1, "master")})}) << u"from 0 to 16383"_s;
        // A slot must be an integer reply. Text that happens to hold digits is rejected.
        QTest::newRow("shards: slot as text") << true << a({shard({s("0"), n(5)}, {shardNode("h", 1, "master")})}) << u"from 0 to 16383"_s;
        QTest::newRow("shards: range reversed") << true << a({shard({n(9), n(5)}, {shardNode("h", 1, "master")})}) << u"ends before it starts"_s;
        QTest::newRow("shards: port zero") << true << shardOf(shardNode("h", 0, "master")) << u"no port from 1 to 65535"_s;
        QTest::newRow("shards: port too high") << true << shardOf(shardNode("h", 65536, "master")) << u"no port from 1 to 65535"_s;
        QTest::newRow("shards: no port") << true << shardOf(a({s("role"), s("master"), s("ip"), s("h")})) << u"no port from 1 to 65535"_s;
        // When ranges overlap, the error names the first slot that is served twice (10).
        QTest::newRow("shards: overlapping") << true << a({shard({n(0), n(10)}, {shardNode("a", 1, "master")}), shard({n(10), n(20)}, {shardNode("b", 1, "master")})}) << u"slot 10 is listed twice"_s;
        QTest::newRow("slots: nil") << false << ReplyTree::nil() << u"expected a list of slot ranges"_s;
        QTest::newRow("slots: no master") << false << a({a({n(0), n(10)})}) << u"no first slot, last slot and master"_s;
        QTest::newRow("slots: master without port") << false << a({a({n(0), n(10), a({s("h")})})}) << u"no host and port"_s;
        QTest::newRow("slots: host a number") << false << a({a({n(0), n(10), a({n(1), n(7000)})})}) << u"host is not text"_s;
        // A port must be an integer, here as well.
        QTest::newRow("slots: port as text") << false << a({a({n(0), n(10), a({s("h"), s("7000")})})}) << u"no port from 1 to 65535"_s;
        // A hostname of "?" with no "ip" in the metadata leaves no address to use.
        QTest::newRow("slots: unknown host, no ip") << false << a({a({n(0), n(10), slotsNode(s("?"), 7000)})}) << u"host is unknown"_s;
        QTest::newRow("slots: slot too high") << false << a({a({n(0), n(16384), slotsNode(s("h"), 7000)})}) << u"from 0 to 16383"_s;
        QTest::newRow("slots: overlapping") << false << a({a({n(0), n(5), slotsNode(s("a"), 1)}), a({n(5), n(9), slotsNode(s("b"), 1)})}) << u"slot 5 is listed twice"_s;
        // clang-format on
    }
    void malformedReplies() {
        QFETCH(bool, shards);
        QFETCH(ReplyTree, reply);
        QFETCH(QString, message);
        // Either factory must throw SlotMapError. Its text must start with the prefix for the kind
        // of reply and contain the row's phrase; on failure the actual text is printed.
        try {
            (void)(shards ? SlotMap::fromShards(reply, "h") : SlotMap::fromSlots(reply, "h"));
            QFAIL("the reply was accepted");
        } catch (const SlotMapError &error) {
            const QString text = QString::fromUtf8(error.what());
            QVERIFY2(text.startsWith(shards ? u"cannot read the cluster's shards: "_s
                                            : u"cannot read the cluster's slots"_s) &&
                         text.contains(message),
                     qPrintable(text));
        }
    }

    void redirections_data() {
        QTest::addColumn<QByteArray>("error");
        QTest::addColumn<bool>("moved");
        QTest::addColumn<int>("slot");
        QTest::addColumn<QString>("node");
        // clang-format off
        QTest::newRow("moved") << QByteArray("MOVED 3999 127.0.0.1:6381") << true << 3999 << u"127.0.0.1:6381"_s;
        QTest::newRow("ask") << QByteArray("ASK 3999 127.0.0.1:6381") << false << 3999 << u"127.0.0.1:6381"_s;
        QTest::newRow("hostname") << QByteArray("MOVED 0 redis-b.internal:7000") << true << 0 << u"redis-b.internal:7000"_s;
        QTest::newRow("last slot") << QByteArray("ASK 16383 10.1.2.3:65535") << false << 16383 << u"10.1.2.3:65535"_s;
        // An empty host in the address is replaced by the host asked.
        QTest::newRow("empty host is the host asked") << QByteArray("MOVED 3999 :6380") << true << 3999 << u"asked.example:6380"_s;
        // A bare IPv6 address is split at its last colon, so "::1:6381" gives host "::1" and port
        // 6381.
        QTest::newRow("bare ipv6") << QByteArray("MOVED 3999 ::1:6381") << true << 3999 << u"::1:6381"_s;
        QTest::newRow("bare ipv6, long") << QByteArray("ASK 12 2001:db8::7:30001") << false << 12 << u"2001:db8::7:30001"_s;
        // The brackets are removed from the host that is stored.
        QTest::newRow("bracketed ipv6") << QByteArray("MOVED 3999 [::1]:6381") << true << 3999 << u"::1:6381"_s;
        // clang-format on
    }
    void redirections() {
        QFETCH(QByteArray, error);
        QFETCH(bool, moved);
        QFETCH(int, slot);
        QFETCH(QString, node);
        // A readable MOVED or ASK yields an engaged optional. The second argument fills in an
        // empty host.
        const auto redirection = parseRedirection(error.toStdString(), "asked.example");
        QVERIFY(redirection.has_value());
        QCOMPARE(redirection->kind == Redirection::Kind::Moved, moved);
        QCOMPARE(redirection->slot, slot);
        QCOMPARE(describe(&redirection->node), node);
    }

    // Other errors are not redirections; a redirection that cannot be read is refused.
    void otherErrors_data() {
        QTest::addColumn<QByteArray>("error");
        // When message is empty, parseRedirection must return an empty optional and not throw.
        QTest::addColumn<QString>("message"); // empty: not a redirection
        // clang-format off
        QTest::newRow("plain error") << QByteArray("ERR unknown command") << QString();
        QTest::newRow("cluster down") << QByteArray("CLUSTERDOWN The cluster is down") << QString();
        QTest::newRow("try again") << QByteArray("TRYAGAIN Multiple keys request during rehashing of slot") << QString();
        // The first word has to equal MOVED or ASK as a whole; a word that merely starts with
        // MOVED does not count.
        QTest::newRow("word starting alike") << QByteArray("MOVEDX 1 h:1") << QString();
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("word alone") << QByteArray("MOVED") << u"expected a slot and an address"_s;
        QTest::newRow("no address") << QByteArray("ASK 3999") << u"expected a slot and an address"_s;
        // A slot outside 0 to 16383 gets the same message as text that is not a number. So does a
        // leading sign, as the next rows show.
        QTest::newRow("slot too high") << QByteArray("MOVED 16384 h:1") << u"slot is not a number"_s;
        QTest::newRow("slot negative") << QByteArray("MOVED -1 h:1") << u"slot is not a number"_s;
        QTest::newRow("slot signed") << QByteArray("MOVED +1 h:1") << u"slot is not a number"_s;
        QTest::newRow("slot not a number") << QByteArray("MOVED x h:1") << u"slot is not a number"_s;
        QTest::newRow("no port") << QByteArray("MOVED 1 hostonly") << u"expected an address as HOST:PORT"_s;
        QTest::newRow("empty port") << QByteArray("MOVED 1 h:") << u"port is not a number"_s;
        QTest::newRow("port zero") << QByteArray("MOVED 1 h:0") << u"port is not a number"_s;
        QTest::newRow("port too high") << QByteArray("ASK 1 h:65536") << u"port is not a number"_s;
        QTest::newRow("bracket not closed") << QByteArray("MOVED 1 [::1:6381") << u"[HOST]:PORT"_s;
        // After the closing bracket, ':' and the port must follow.
        QTest::newRow("bracket without port") << QByteArray("MOVED 1 [::1]6381") << u"[HOST]:PORT"_s;
        // Exactly three words are accepted; an extra word makes the address unreadable.
        QTest::newRow("trailing word") << QByteArray("MOVED 1 h:1 more") << u"expected an address as HOST:PORT"_s;
        // clang-format on
    }
    void otherErrors() {
        QFETCH(QByteArray, error);
        QFETCH(QString, message);
        try {
            const auto redirection = parseRedirection(error.toStdString(), "asked.example");
            // When no exception is thrown, the row must not expect an error, and the result must
            // hold no redirection.
            QVERIFY2(message.isEmpty(), "a malformed redirection was accepted");
            QVERIFY(!redirection.has_value());
        } catch (const SlotMapError &failure) {
            const QString text = QString::fromUtf8(failure.what());
            QVERIFY2(!message.isEmpty(), qPrintable(text));
            // The message starts by quoting the error text it received, in full.
            QVERIFY2(
                text.startsWith(u"cannot follow the redirection \""_s + QString::fromUtf8(error)) &&
                    text.contains(message),
                qPrintable(text));
        }
    }

    void followsMovedNotAsk() {
        // Slot 0 is served only by a:1 and every other slot by b:2.
        SlotMap map =
            SlotMap::fromShards(a({shard({n(0), n(0)}, {shardNode("a", 1, "master")}),
                                   shard({n(1), n(16383)}, {shardNode("b", 2, "master")})}),
                                "h");

        // An ASK sends one command elsewhere and leaves the map as it was, so the map stays fresh.
        map.follow(*parseRedirection("ASK 0 c:3", "h"));
        QCOMPARE(describe(map.master(0)), u"a:1"_s);
        QVERIFY(!map.stale());

        // A MOVED gives slot 0 to c:3 and marks the map stale, while slot 1 keeps its master.
        map.follow(*parseRedirection("MOVED 0 c:3", "h"));
        QCOMPARE(describe(map.master(0)), u"c:3"_s);
        QCOMPARE(describe(map.master(1)), u"b:2"_s);
        QVERIFY(map.stale());
        // "a" served only slot 0: it is no longer a master to count shards on.
        checkMap(map, {}, {u"b:2"_s, u"c:3"_s});

        // A MOVED that names the current master of the slot leaves the master list unchanged.
        map.follow(*parseRedirection("MOVED 1 b:2", "h"));
        checkMap(map, {u"1=b:2"_s}, {u"b:2"_s, u"c:3"_s});
        // clusterSlots is one past the last slot, so follow refuses it. The initializer gives the
        // kind, the slot and the node, in that order.
        QVERIFY_THROWS_EXCEPTION(SlotMapError,
                                 map.follow({Redirection::Kind::Moved, clusterSlots, {"d", 4}}));
    }

    void outOfRangeSlotsHaveNoMaster() {
        const SlotMap map = SlotMap::fromShards(threeShards(), "h");
        // A slot below 0 or at clusterSlots or above yields nullptr instead of indexing past the
        // map.
        QVERIFY(map.master(-1) == nullptr);
        QVERIFY(map.master(clusterSlots) == nullptr);
        // "{a}" hashes to 15495 (see keySlots), which falls in 10923 to 16383 and so goes to the
        // master on port 7002.
        QCOMPARE(describe(map.masterForKey("{a}")), u"127.0.0.1:7002"_s);
    }

    // hiredis parses a reply off the wire; the tree holds the same values.
    void convertsHiredisReplies() {
        // A RESP array of five items: the integer -7, a 5-byte bulk string with a zero byte
        // inside, the status OK, an error, and a nested array holding a nil bulk string and an
        // empty array.
        static const char wire[] = "*5\r\n:-7\r\n$5\r\nab\0cd\r\n+OK\r\n-MOVED 1 h:2\r\n"
                                   "*2\r\n$-1\r\n*0\r\n";
        redisReader *reader = redisReaderCreate();
        // The explicit length counts the embedded zero byte, and the - 1 drops the terminator the
        // literal adds.
        QVERIFY(redisReaderFeed(reader, wire, sizeof(wire) - 1) == REDIS_OK);
        void *raw = nullptr;
        QVERIFY(redisReaderGetReply(reader, &raw) == REDIS_OK && raw);
        // The checks below read the tree after the hiredis reply and reader have been freed.
        const ReplyTree tree = fromRedisReply(static_cast<redisReply *>(raw));
        freeReplyObject(raw);
        redisReaderFree(reader);

        using Type = ReplyTree::Type;
        QCOMPARE(tree.type, Type::Array);
        QCOMPARE(tree.elements.size(), 5u);
        QCOMPARE(tree.elements[0].type, Type::Integer);
        QCOMPARE(tree.elements[0].integer, -7);
        QCOMPARE(tree.elements[1].type, Type::String);
        // The zero byte is kept, so the text is all five bytes.
        QCOMPARE(tree.elements[1].text, std::string("ab\0cd", 5));
        QCOMPARE(tree.elements[2].type, Type::Status);
        QCOMPARE(tree.elements[2].text, std::string("OK"));
        QCOMPARE(tree.elements[3].type, Type::Error);
        QCOMPARE(tree.elements[3].text, std::string("MOVED 1 h:2"));
        QCOMPARE(tree.elements[4].type, Type::Array);
        QCOMPARE(tree.elements[4].elements.size(), 2u);
        QCOMPARE(tree.elements[4].elements[0].type, Type::Nil);
        QCOMPARE(tree.elements[4].elements[1].type, Type::Array);
        QVERIFY(tree.elements[4].elements[1].elements.empty());

        // A null reply pointer converts to a Nil tree.
        QCOMPARE(fromRedisReply(nullptr).type, Type::Nil);
    }

    // Each slot's counters live under its tag: every slot needs one, landing in it.
    void everySlotHasATagOfItsOwn() {
        // Every slot from 0 to clusterSlots - 1 is checked. Its tag must be non-empty and must
        // contain no brace, and a key that uses the tag must land in that same slot.
        for (int slot = 0; slot < clusterSlots; ++slot) {
            const auto &tag = slotTag(slot);
            QVERIFY(!tag.empty());
            QVERIFY(tag.find_first_of("{}") == std::string::npos);
            if (keySlot("dovrel:{" + tag + "}:stored-bytes") != slot) {
                // The message reports keySlot of the bare tag, which by the hash-tag rule matches
                // the tagged key.
                QFAIL(qPrintable(QStringLiteral("slot %1: tag %2 lands in %3")
                                     .arg(slot)
                                     .arg(QString::fromStdString(tag))
                                     .arg(keySlot(tag))));
            }
        }
    }

    void clusterActions_data() {
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("redirections");
        // The action kind is stored as an int, so ClusterAction::Kind needs no metatype for the
        // column.
        QTest::addColumn<int>("kind");
        // The number of redirections already followed before this error.
        QTest::addColumn<QString>("node"); // where a redirection sends the command
        using Kind = ClusterAction::Kind;
        // clang-format off
        QTest::newRow("moved")              << "redis: MOVED 3999 127.0.0.1:7002" << 0 << int(Kind::Resend)  << "127.0.0.1:7002";
        QTest::newRow("moved, host empty")  << "redis: MOVED 3999 :7002"          << 0 << int(Kind::Resend)  << "10.0.0.1:7002";
        // An ASK gives the Ask kind, keeping its target, even after one redirection has been
        // followed.
        QTest::newRow("ask")                << "redis: ASK 3999 127.0.0.1:7003"   << 1 << int(Kind::Ask)     << "127.0.0.1:7003";
        // Once maxRedirections is reached, a MOVED asks for a map refresh instead of another
        // resend.
        QTest::newRow("too many moves")     << "redis: MOVED 3999 127.0.0.1:7002" << maxRedirections << int(Kind::Refresh) << "";
        // Lost or unreachable connections, CLUSTERDOWN and a READONLY reply all ask for the map to
        // be refreshed.
        QTest::newRow("connection lost")    << "redis connection lost: closed"    << 0 << int(Kind::Refresh) << "";
        QTest::newRow("unreachable")        << "redis is unreachable"             << 0 << int(Kind::Refresh) << "";
        QTest::newRow("cluster down")       << "redis: CLUSTERDOWN The cluster is down" << 0 << int(Kind::Refresh) << "";
        QTest::newRow("replica now")        << "redis: READONLY You can't write against a read only replica." << 0 << int(Kind::Refresh) << "";
        // Errors in the command itself, and a MOVED that cannot be read, end in Fail, with no
        // refresh.
        QTest::newRow("script error")       << "redis: ERR user_script:3: boom"    << 0 << int(Kind::Fail)    << "";
        QTest::newRow("cross slot")         << "redis: CROSSSLOT Keys in request don't hash to the same slot" << 0 << int(Kind::Fail) << "";
        QTest::newRow("unreadable moved")   << "redis: MOVED x y"                 << 0 << int(Kind::Fail)    << "";
        // clang-format on
    }

    void clusterActions() {
        QFETCH(QString, error);
        QFETCH(int, redirections);
        QFETCH(int, kind);
        QFETCH(QString, node);
        const auto action = clusterAction(error.toStdString(), "10.0.0.1", redirections);
        QCOMPARE(int(action.kind), kind);
        // The target is checked only for rows that name a node. Each of those rows redirects slot
        // 3999.
        if (!node.isEmpty()) {
            QCOMPARE(QStringLiteral("%1:%2")
                         .arg(QString::fromStdString(action.redirection.node.host))
                         .arg(action.redirection.node.port),
                     node);
            QCOMPARE(action.redirection.slot, 3999);
        }
    }
};

// A Qt test main that needs no GUI. The .moc include follows because the Q_OBJECT class is defined
// in this .cpp file.
QTEST_GUILESS_MAIN(TestRelaySlotMap)
#include "tst_relay_slot_map.moc"
