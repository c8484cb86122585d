// The relay's texts: timestamps, client messages, the hash in an oversized tail,
// the headers of the frames it writes itself, sizes and durations of the command line.

#include "relay/held_history.h"
#include "relay/options.h"
#include "relay/protocol.h"
#include "relay/redis_store.h"
#include "relay/session_stream.h"
#include "relay/wire_time.h"

#include <QTest>
#include <sched.h>

using namespace dovrel::relay;

class TestRelayWire : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void timestamps_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("micros"); // -1: refused
        // 2026-01-02T03:04:05Z is 1767323045 seconds after the epoch.
        // clang-format off
        QTest::newRow("micros")          << QStringLiteral("2026-01-02T03:04:05.123456Z")    << qint64(1767323045123456);
        // A three-digit fraction is padded to microseconds.
        QTest::newRow("millis")          << QStringLiteral("2026-01-02T03:04:05.123Z")       << qint64(1767323045123000);
        QTest::newRow("seconds")         << QStringLiteral("2026-01-02T03:04:05Z")           << qint64(1767323045000000);
        // Digits past the sixth are cut off rather than rounded.
        QTest::newRow("nanos truncated") << QStringLiteral("2026-01-02T03:04:05.123456789Z") << qint64(1767323045123456);
        // 05:04:05.1 at +02:00 is 03:04:05.1 UTC; one fractional digit means tenths, so 100000 µs.
        QTest::newRow("offset")          << QStringLiteral("2026-01-02T05:04:05.1+02:00")    << qint64(1767323045100000);
        // 22:04:05 on January 1 at -05:00 is 03:04:05 on January 2 UTC.
        QTest::newRow("offset no colon") << QStringLiteral("2026-01-01T22:04:05-0500")       << qint64(1767323045000000);
        // Half a second before the epoch gives a negative count.
        QTest::newRow("before 1970")     << QStringLiteral("1969-12-31T23:59:59.5Z")         << qint64(-500000);
        // These are refused: no zone, a day February lacks, a dot with no digits, and text after
        // the zone.
        QTest::newRow("no zone")         << QStringLiteral("2026-01-02T03:04:05")            << qint64(-1);
        QTest::newRow("bad day")         << QStringLiteral("2026-02-30T03:04:05Z")           << qint64(-1);
        QTest::newRow("empty fraction")  << QStringLiteral("2026-01-02T03:04:05.Z")          << qint64(-1);
        QTest::newRow("trailing")        << QStringLiteral("2026-01-02T03:04:05Zx")          << qint64(-1);
        QTest::newRow("garbage")         << QStringLiteral("yesterday")                      << qint64(-1);
        // clang-format on
    }

    void timestamps() {
        QFETCH(QString, text);
        QFETCH(qint64, micros);
        const auto parsed = parseTimestamp(text.toStdString());
        // In refused rows only the absence of a result is checked.
        if (micros == -1) {
            QVERIFY(!parsed);
            return;
        }
        QVERIFY(parsed);
        QCOMPARE(*parsed, micros);
        // Formatting always writes six digits and parses back to the same instant.
        const auto written = formatTimestamp(*parsed);
        // 27 characters: ten for the date, the T, eight for the time, the dot, six digits and the
        // Z.
        QCOMPARE(written.size(), std::size_t(27));
        QCOMPARE(parseTimestamp(written), parsed);
    }

    void messages_data() {
        QTest::addColumn<QString>("frame");
        QTest::addColumn<int>("kind"); // index into ClientMessage
        // Base64 of 32 bytes is a 44-character text, which the parser accepts as a clip hash where
        // the "a" of a later row is refused.
        const QString hash = QString::fromLatin1(QByteArray(32, 'h').toBase64());
        // A clip object carrying all seven members, with an empty mime.
        const QString clip =
            QStringLiteral(
                R"({"ciphertext":"c","iv":"i","hash":"%1","source":"s","device":"d","kind":"text","mime":""})")
                .arg(hash);
        // clang-format off
        QTest::newRow("join")             << QStringLiteral(R"({"type":"join","room":"r"})")                  << 0;
        QTest::newRow("clip")             << QStringLiteral(R"({"type":"clip","clip":%1})").arg(clip)         << 1;
        QTest::newRow("resend")           << QStringLiteral(R"({"type":"clip","resend":true,"clip":%1})").arg(clip) << 1;
        // A clip frame whose object holds only a hash, or whose clip is not an object, gets index
        // 2 rather than the malformed index 6.
        QTest::newRow("clip no members")  << QStringLiteral(R"({"type":"clip","clip":{"hash":"%1"}})").arg(hash) << 2;
        QTest::newRow("delete")           << QStringLiteral(R"({"type":"delete","hashes":["%1"],"before":"2026-01-02T03:04:05.123Z"})").arg(hash) << 3;
        // One bad entry makes the whole delete malformed: a short text, a nested list or a number.
        // So does a missing before.
        QTest::newRow("delete not a hash") << QStringLiteral(R"({"type":"delete","hashes":["a"],"before":"2026-01-02T03:04:05Z"})") << 6;
        QTest::newRow("delete nested")    << QStringLiteral(R"({"type":"delete","hashes":[["%1"]],"before":"2026-01-02T03:04:05Z"})").arg(hash) << 6;
        // Other members are skipped at any depth, even one nesting a join-typed object or a "clip"
        // of another type; only the top-level type and clip count.
        QTest::newRow("other members skipped") << QStringLiteral(R"({"x":[[1,{"type":"join"}],null],"type":"clip","clip":%1,"y":{"clip":5}})").arg(clip) << 1;
        // The type may come after the clip member.
        QTest::newRow("type last")        << QStringLiteral(R"({"clip":%1,"type":"clip"})").arg(clip)         << 1;
        QTest::newRow("clip not object")  << QStringLiteral(R"({"type":"clip","clip":["%1"]})").arg(hash)     << 2;
        QTest::newRow("delete bad entry") << QStringLiteral(R"({"type":"delete","hashes":[1],"before":"2026-01-02T03:04:05Z"})") << 6;
        QTest::newRow("delete no before") << QStringLiteral(R"({"type":"delete","hashes":[]})")               << 6;
        QTest::newRow("clear")            << QStringLiteral(R"({"type":"clear","before":"2026-01-02T03:04:05Z"})") << 4;
        // before must be a timestamp text; a number makes the clear malformed.
        QTest::newRow("clear bad before") << QStringLiteral(R"({"type":"clear","before":5})")                 << 6;
        // A well-formed frame with an unknown type gets index 5, kept apart from malformed frames
        // at 6.
        QTest::newRow("unknown type")     << QStringLiteral(R"({"type":"hello"})")                            << 5;
        QTest::newRow("type not text")    << QStringLiteral(R"({"type":1})")                                  << 6;
        // A top-level array and an unclosed object are both malformed.
        QTest::newRow("array")            << QStringLiteral(R"([])")                                          << 6;
        QTest::newRow("truncated")        << QStringLiteral("{\"type\":\"join\"")                           << 6;
        // clang-format on
    }

    void messages() {
        QFETCH(QString, frame);
        QFETCH(int, kind);
        // Only the variant's index is compared, not its contents.
        QCOMPARE(int(parseClientMessage(frame.toStdString()).index()), kind);
    }

    void joinHeldList_data() {
        QTest::addColumn<QString>("held"); // the "held" member's JSON value
        QTest::addColumn<int>("kept");     // entries kept; -1: no "held" member at all
        // Returns a quoted JSON string of 32 copies of the seed byte, so each seed gives a
        // different valid hash.
        const auto hash = [](char seed) {
            return QStringLiteral("\"%1\"").arg(
                QString::fromLatin1(QByteArray(32, seed).toBase64()));
        };
        QStringList many;
        // maxHeldHashes + 5 distinct hashes, five past the bound.
        for (int i = 0; i < int(maxHeldHashes) + 5; ++i) {
            many.append(hash(char('A' + i)));
        }
        // clang-format off
        QTest::newRow("absent")                  << QString()                                                     << -1;
        QTest::newRow("empty")                   << QStringLiteral("[]")                                          << 0;
        QTest::newRow("two hashes")              << QStringLiteral("[%1,%2]").arg(hash('a'), hash('b'))           << 2;
        // Only the last entry is a hash in the list itself. mid(1, 44) strips the quotes from
        // hash('a'), so a valid hash inside a nested list is also left out.
        QTest::newRow("non-hashes left out")     << QStringLiteral(R"(["x",7,null,["%1"],{"h":1},%2])").arg(hash('a').mid(1, 44), hash('b')) << 1;
        QTest::newRow("past the bound left out") << QStringLiteral("[%1]").arg(many.join(QLatin1Char(',')))      << int(maxHeldHashes);
        // A lone hash that is not wrapped in a list yields no held entries.
        QTest::newRow("not a list")              << hash('a')                                                     << 0;
        // clang-format on
    }

    void joinHeldList() {
        QFETCH(QString, held);
        QFETCH(int, kept);
        const QString room =
            QString::fromLatin1(QByteArray(32, 'r').toBase64(QByteArray::Base64UrlEncoding));
        // A null held leaves the member out. Otherwise it comes before room, so a bad list must
        // not stop the parser reaching the room.
        const QString frame =
            held.isNull()
                ? QStringLiteral(R"({"type":"join","room":"%1"})").arg(room)
                : QStringLiteral(R"({"type":"join","held":%1,"room":"%2"})").arg(held, room);
        const auto message = parseClientMessage(frame.toStdString());
        const auto *join = std::get_if<JoinMessage>(&message);
        QVERIFY(join); // whatever the list holds, the join itself stands
        QCOMPARE(join->room, room.toStdString());
        // max(kept, 0) treats the absent case as zero entries.
        QCOMPARE(int(join->held.size()), std::max(kept, 0));
        for (const auto &entry : join->held) {
            QVERIFY(isClipHash(entry));
        }
    }

    void clipGoesOutInWireOrderWithItsStamp() {
        const std::string hash = QByteArray(32, 'h').toBase64().toStdString();
        // Members in another order, an extra member, a quote in the device name.
        const std::string frame = "{\"clip\":{\"mime\":\"\",\"kind\":\"image\","
                                  "\"device\":\"Pad \\\"2\\\"\",\"source\":\"dev-1\","
                                  "\"hash\":\"" +
                                  hash +
                                  "\",\"iv\":\"i\",\"ciphertext\":\"c\","
                                  "\"extra\":\"x\"},\"resend\":true,\"type\":\"clip\"}";
        const auto message = parseClientMessage(frame);
        const auto *clip = std::get_if<ClipMessage>(&message);
        QVERIFY(clip);
        // resend is read even though it comes after the clip member.
        QVERIFY(clip->resend);
        const std::string expected =
            "{\"ciphertext\":\"c\",\"iv\":\"i\",\"hash\":\"" + hash +
            "\",\"source\":\"dev-1\",\"device\":\"Pad \\\"2\\\"\",\"kind\":\"image\","
            "\"mime\":\"\",\"timestamp\":\"2026-01-02T03:04:05.123456Z\"}";
        // encodeStoredClip writes the seven members in fixed order whatever order they came in. It
        // drops "extra", keeps the escaped quotes in device, and appends the timestamp formatted
        // from the microseconds given.
        QCOMPARE(encodeStoredClip(*clip, 1767323045123456), expected);
    }

    // Clips that seal their details send them as empty strings: the relay routes by room
    // and keeps by hash, and takes and passes them on as they came.
    void clipWithEmptyDetailsIsKeptAsItCame() {
        const std::string hash = QByteArray(32, 'h').toBase64().toStdString();
        const std::string members =
            "{\"ciphertext\":\"c\",\"iv\":\"i\",\"hash\":\"" + hash +
            "\",\"source\":\"\",\"device\":\"\",\"kind\":\"\",\"mime\":\"\"";
        const auto message = parseClientMessage("{\"type\":\"clip\",\"clip\":" + members + "}}");
        const auto *clip = std::get_if<ClipMessage>(&message);
        QVERIFY(clip);
        // Empty details pass through unchanged, with only the timestamp added.
        QCOMPARE(encodeStoredClip(*clip, 1767323045123456),
                 members + ",\"timestamp\":\"2026-01-02T03:04:05.123456Z\"}");
    }

    void hashFromTheTailOfAnOversizedClip() {
        const std::string hash = QByteArray(32, 'h').toBase64().toStdString();
        // Plain literals: moc reads no raw strings, and their lone braces would end the
        // class for it, so that the test functions after this one never ran.
        QCOMPARE(hashFromTail("AAAA\",\"iv\":\"x\",\"hash\":\"" + hash + "\",\"source\":\"s\"}}"),
                 std::optional<std::string>(hash));
        // Here the member name is cut down to h", so no whole hash key is present and nothing is
        // returned.
        QCOMPARE(hashFromTail("h\":\"" + hash + "\",\"source\":\"s\"}}"), std::nullopt);
        // With the key whole, a value that is not a full hash is still refused.
        QCOMPARE(hashFromTail("\"hash\":\"short\",\"source\":\"s\"}"), std::nullopt);
    }

    // The shortest length form is the only valid one; clients close on any other.
    void frameHeaders_data() {
        QTest::addColumn<quint64>("size");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("empty") << quint64(0) << QByteArray::fromHex("8100");
        QTest::newRow("largest one-byte length") << quint64(125) << QByteArray::fromHex("817d");
        QTest::newRow("smallest two-byte length")
            << quint64(126) << QByteArray::fromHex("817e007e");
        QTest::newRow("largest two-byte length")
            << quint64(65535) << QByteArray::fromHex("817effff");
        QTest::newRow("smallest eight-byte length")
            << quint64(65536) << QByteArray::fromHex("817f0000000000010000");
        // A length past 32 bits must fill the whole eight-byte field rather than be truncated.
        QTest::newRow("past 32 bits")
            << quint64(0x123456789a) << QByteArray::fromHex("817f000000123456789a");
    }

    void frameHeaders() {
        QFETCH(quint64, size);
        QFETCH(QByteArray, expected);
        // The header is a fixed buffer plus a used length; only the used bytes are compared.
        const auto header = textFrameHeader(size);
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(header.bytes), header.size), expected);
    }

    void tokensAndRooms() {
        const std::string token =
            QByteArray(32, '\xfb').toBase64(QByteArray::Base64UrlEncoding).toStdString();
        QVERIFY(isRoomToken(token));
        // The same bytes in the standard base64 alphabet are not a room token.
        QVERIFY(!isRoomToken(QByteArray(32, '\xfb').toBase64().toStdString()));
        // The room id is 64 characters, its tag is the first 8, and the token itself never appears
        // in the id.
        QCOMPARE(roomIdOf(token).size(), std::size_t(64));
        QCOMPARE(roomTag(roomIdOf(token)), roomIdOf(token).substr(0, 8));
        QVERIFY(roomIdOf(token).find(token) == std::string::npos);
    }

    void commandLine() {
        // Sizes and durations take unit suffixes: 7d is 604800 seconds, 1MiB is 1048576 bytes,
        // 250ms stays 250.
        const auto options = parseOptions({"--listen", "0.0.0.0:9000", "--store=sqlite:/tmp/x.db",
                                           "--history-ttl", "7d", "--max-frame-bytes", "1MiB",
                                           "--ping-interval", "250ms", "--threads", "3"});
        QCOMPARE(options.listenHost, std::string("0.0.0.0"));
        QCOMPARE(options.listenPort, std::uint16_t(9000));
        QCOMPARE(options.store, std::string("sqlite:/tmp/x.db"));
        QCOMPARE(options.historyTtl.count(), 7 * 86400);
        QCOMPARE(options.connection.maxFrameBytes, std::uint64_t(1) << 20);
        QCOMPARE(options.connection.pingInterval.count(), 250);
        QCOMPARE(options.threads, 3u);
        const auto defaults = parseOptions({});
        QCOMPARE(defaults.listenHost, std::string("127.0.0.1"));
        QCOMPARE(defaults.listenPort, std::uint16_t(8787));
        QCOMPARE(defaults.room.maxClips, std::size_t(25));
        QCOMPARE(defaults.room.maxConnections, std::size_t(32));
        // The join timeout defaults to 10 seconds in milliseconds; "2s" gives 2000.
        QCOMPARE(defaults.connection.joinTimeout.count(), 10'000);
        QCOMPARE(parseOptions({"--join-timeout", "2s"}).connection.joinTimeout.count(), 2000);
        // The installed web client is served unless another directory is named; only a
        // named one must exist.
        QVERIFY(defaults.webDir.ends_with("/dovrel/web"));
        QVERIFY(!defaults.webDirGiven);
        const auto web = parseOptions({"--web-dir", "/srv/web"});
        QCOMPARE(web.webDir, std::string("/srv/web"));
        QVERIFY(web.webDirGiven);

        // A relay confined to one core runs one I/O thread, not one per core of the machine.
        cpu_set_t allowed;
        // Saves the set of CPUs this process may run on, to restore later.
        QCOMPARE(sched_getaffinity(0, sizeof allowed, &allowed), 0);
        int first = 0;
        // Finds the lowest-numbered allowed CPU; the set holds at least one, so the loop ends.
        while (!CPU_ISSET(first, &allowed)) {
            ++first;
        }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        // Confines the process to that single CPU before parsing.
        QCOMPARE(sched_setaffinity(0, sizeof one, &one), 0);
        const auto confined = parseOptions({});
        // The original set is restored before checking the result, so a failed compare cannot
        // leave later tests on one core.
        QCOMPARE(sched_setaffinity(0, sizeof allowed, &allowed), 0);
        QCOMPARE(confined.threads, 1u);
        // defaults was parsed before confining, so its thread count equals the number of
        // originally allowed CPUs.
        QCOMPARE(defaults.threads, static_cast<unsigned>(CPU_COUNT(&allowed)));

        // Every command line here must be refused with UsageError.
        for (const auto &bad : std::vector<std::vector<std::string>>{
                 {"--listen", "8787"},
                 {"--store", "redis"},
                 {"--redis-password-file", "/run/pw"},
                 {"--redis-wait-replicas", "1"},
                 {"--store", "redis://a:7000", "--redis-wait-replicas", "0"},
                 {"--history-ttl", "soon"},
                 {"--tls-cert", "a.pem"},
                 {"--max-frame-bytes", "10XB"},
                 {"--bogus"},
                 {"--threads"}}) {
            // The cast discards the result; only the exception is checked.
            QVERIFY_THROWS_EXCEPTION(UsageError, (void)parseOptions(bad));
        }
    }

    void redisAddresses_data() {
        QTest::addColumn<QString>("spec");
        QTest::addColumn<QString>("host"); // empty: refused
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("db");
        QTest::addColumn<QString>("others"); // the further nodes of a cluster
        // clang-format off
        QTest::newRow("host and port")      << "redis://10.0.0.5:6380"        << "10.0.0.5"       << 6380 << 0 << "";
        QTest::newRow("database")           << "redis://cache.internal:6379/3" << "cache.internal" << 6379 << 3 << "";
        QTest::newRow("default port")       << "redis://cache"                 << "cache"          << 6379 << 0 << "";
        // The brackets around an IPv6 host are removed.
        QTest::newRow("IPv6")               << "redis://[::1]:7000"            << "::1"            << 7000 << 0 << "";
        // Refused forms: the rediss scheme, a password in the URL, port 0, a port above 65535, a
        // non-numeric database, and no host.
        QTest::newRow("TLS not built in")   << "rediss://cache:6379"           << ""               << 0    << 0 << "";
        QTest::newRow("password in the URL") << "redis://:secret@cache:6379"   << ""               << 0    << 0 << "";
        QTest::newRow("port zero")          << "redis://cache:0"               << ""               << 0    << 0 << "";
        QTest::newRow("port too large")     << "redis://cache:70000"           << ""               << 0    << 0 << "";
        QTest::newRow("database not a number") << "redis://cache:6379/x"       << ""               << 0    << 0 << "";
        QTest::newRow("no host")            << "redis://:6379"                 << ""               << 0    << 0 << "";
        // The first node fills host and port, and the rest go to others in order.
        QTest::newRow("cluster nodes")      << "redis://10.0.0.5:7000,10.0.0.6:7001,[::1]:7002" << "10.0.0.5" << 7000 << 0 << "10.0.0.6:7001 ::1:7002";
        // Each node without a port gets 6379.
        QTest::newRow("cluster default port") << "redis://a,b:7001"            << "a"              << 6379 << 0    << "b:7001";
        // A database cannot be combined with a cluster list, and an empty or badly ported node
        // refuses the whole list.
        QTest::newRow("cluster with a database") << "redis://a:7000,b:7001/2"  << ""               << 0    << 0    << "";
        QTest::newRow("empty node in a list") << "redis://a:7000,,b:7001"      << ""               << 0    << 0    << "";
        QTest::newRow("bad port in a list") << "redis://a:7000,b:x"            << ""               << 0    << 0    << "";
        // clang-format on
    }

    void redisAddresses() {
        QFETCH(QString, spec);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(int, db);
        QFETCH(QString, others);
        if (host.isEmpty()) {
            // An empty host column means parseRedisAddress must throw StoreError.
            QVERIFY_THROWS_EXCEPTION(StoreError, (void)parseRedisAddress(spec.toStdString()));
            // The relay's command line says so before it starts.
            QVERIFY_THROWS_EXCEPTION(UsageError,
                                     (void)parseOptions({"--store", spec.toStdString()}));
            return;
        }
        const auto address = parseRedisAddress(spec.toStdString());
        QCOMPARE(QString::fromStdString(address.host), host);
        QCOMPARE(address.port, port);
        QCOMPARE(address.db, db);
        QStringList named;
        for (const auto &node : address.others) {
            // Renders the other nodes as host:port joined by spaces, to match the others column.
            named << QStringLiteral("%1:%2").arg(QString::fromStdString(node.host)).arg(node.port);
        }
        QCOMPARE(named.join(u' '), others);
        // An accepted spec is kept in options.store exactly as given.
        QCOMPARE(parseOptions({"--store", spec.toStdString()}).store, spec.toStdString());
    }
};

QTEST_GUILESS_MAIN(TestRelayWire)
#include "tst_relay_wire.moc"
