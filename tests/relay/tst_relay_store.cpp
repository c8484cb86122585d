// Both history stores through the same cases: ordering, replacement, limits,
// watermarks, expiry; and the SQLite store across a reopen.

#include "relay/log.h"
#include "relay/memory_store.h"
#include "relay/sqlite_store.h"

#include <QTemporaryDir>
#include <QTest>

using namespace dovrel::relay;

namespace {

// Builds a clip whose body is `size` copies of 'x'. The byte totals a store reports are then the
// sum of the sizes passed here, so two default clips come to 20 bytes.
StoredClip clip(const std::string &hash, Micros timestamp, std::size_t size = 10) {
    return {hash, timestamp, std::make_shared<const std::string>(size, 'x')};
}

// Reduces a history to its hashes in the store's order. One QCOMPARE can then check both which
// clips are present and their order.
std::vector<std::string> hashes(const std::vector<StoredClip> &clips) {
    std::vector<std::string> out;
    for (const auto &c : clips) {
        out.push_back(c.hash);
    }
    return out;
}

using Hashes = std::vector<std::string>;

} // namespace

class TestRelayStore : public QObject {
    Q_OBJECT

private:
    // Holds every SQLite file the tests create; QTemporaryDir deletes them when the test object is
    // destroyed.
    QTemporaryDir _dir;
    int _databases = 0;

    std::unique_ptr<Store> makeStore(const QString &kind) {
        if (kind == QStringLiteral("memory")) {
            return std::make_unique<MemoryStore>();
        }
        // The counter gives each SQLite data row its own fresh file, so no case sees clips left by
        // an earlier one.
        const auto path = _dir.filePath(QStringLiteral("store-%1.db").arg(++_databases));
        return std::make_unique<SqliteStore>(path.toStdString());
    }

    // Every _data slot calls this, so the test after it runs once against MemoryStore and once
    // against SqliteStore.
    static void addKinds() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("memory") << QStringLiteral("memory");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
    }

private Q_SLOTS:
    // Turns relay logging off for the whole run.
    void initTestCase() { setLogEnabled(false); }

    void replacesAndKeepsOrder_data() { addKinds(); }
    void replacesAndKeepsOrder() {
        QFETCH(QString, kind);
        auto store = makeStore(kind);
        const RoomLimits limits;
        // A room that has never held a clip has no last timestamp.
        QVERIFY(!store->lastTimestamp("r").has_value());
        store->put("r", clip("a", 1), limits);
        store->put("r", clip("b", 2), limits);
        store->put("other", clip("a", 5), limits);
        // Putting "a" again replaces the clip stamped 1 and moves it behind "b", so history runs
        // oldest to newest. The clip in "other" shows rooms are kept apart: r's last timestamp
        // stays 3, not 5.
        store->put("r", clip("a", 3), limits);
        QCOMPARE(hashes(store->history("r")), (Hashes{"b", "a"}));
        QCOMPARE(store->history("r").back().timestamp, 3);
        QCOMPARE(*store->lastTimestamp("r"), 3);
        QVERIFY(store->contains("r", "a"));
        QVERIFY(!store->contains("r", "z"));
        QCOMPARE(hashes(store->history("other")), (Hashes{"a"}));
    }

    void evictsOldestBeyondLimits_data() { addKinds(); }
    void evictsOldestBeyondLimits() {
        QFETCH(QString, kind);
        auto store = makeStore(kind);
        // The first two fields cap the clip count and the room's bytes; here only the count of
        // three can bind.
        const RoomLimits byCount{3, 1'000'000, 32};
        for (int i = 0; i < 5; ++i) {
            // Clips "a" to "e" at stamps 1 to 5 against a three-clip cap leave only the three
            // newest.
            store->put("r", clip(std::string(1, char('a' + i)), i + 1), byCount);
        }
        QCOMPARE(hashes(store->history("r")), (Hashes{"c", "d", "e"}));

        const RoomLimits byBytes{50, 250, 32};
        store->put("s", clip("a", 1, 100), byBytes);
        store->put("s", clip("b", 2, 100), byBytes);
        // Three 100-byte clips make 300 bytes against a 250-byte budget, so the oldest goes and
        // 200 remain.
        store->put("s", clip("c", 3, 100), byBytes);
        QCOMPARE(hashes(store->history("s")), (Hashes{"b", "c"}));
        // A clip larger than the whole budget still stays, alone.
        store->put("s", clip("d", 4, 400), byBytes);
        QCOMPARE(hashes(store->history("s")), (Hashes{"d"}));
    }

    void deleteHonoursTheWatermark_data() { addKinds(); }
    void deleteHonoursTheWatermark() {
        QFETCH(QString, kind);
        auto store = makeStore(kind);
        const RoomLimits limits;
        store->put("r", clip("a", 10), limits);
        store->put("r", clip("b", 20), limits);
        store->put("r", clip("c", 30), limits);
        // With watermark 20, "a" at 10 goes, but "c" at 30 is newer and stays, which sets
        // keptNewer. "missing" is ignored rather than reported.
        const auto result = store->remove("r", {"a", "c", "missing"}, 20);
        QCOMPARE(result.removed, (Hashes{"a"}));
        QVERIFY(result.keptNewer);
        QCOMPARE(hashes(store->history("r")), (Hashes{"b", "c"}));
        // A clip stamped exactly at the watermark is not newer, so "b" at 20 goes and keptNewer
        // stays false.
        const auto exact = store->remove("r", {"b"}, 20);
        QCOMPARE(exact.removed, (Hashes{"b"}));
        QVERIFY(!exact.keptNewer);
    }

    void clearHonoursTheWatermark_data() { addKinds(); }
    void clearHonoursTheWatermark() {
        QFETCH(QString, kind);
        auto store = makeStore(kind);
        const RoomLimits limits;
        store->put("r", clip("a", 10), limits);
        store->put("r", clip("b", 20), limits);
        store->put("r", clip("c", 30), limits);
        store->put("other", clip("a", 10), limits);
        // Clearing at 20 removes "a" (10) and "b" (20), bound included, keeps "c", and leaves room
        // "other" untouched.
        const auto result = store->clear("r", 20);
        QCOMPARE(result.removed, std::size_t(2));
        QCOMPARE(result.remaining, std::size_t(1));
        QCOMPARE(hashes(store->history("r")), (Hashes{"c"}));
        QCOMPARE(store->clear("r", 30).remaining, std::size_t(0));
        QCOMPARE(hashes(store->history("other")), (Hashes{"a"}));
    }

    void expiresOldClips_data() { addKinds(); }
    void expiresOldClips() {
        QFETCH(QString, kind);
        auto store = makeStore(kind);
        const RoomLimits limits;
        store->put("r", clip("a", 10), limits);
        store->put("r", clip("b", 20), limits);
        store->put("s", clip("c", 15), limits);
        // expire(20) drops "a" at 10 in r and "c" at 15 in s but keeps "b" at exactly 20. Its
        // cutoff excludes the bound, unlike the delete and clear watermarks.
        QCOMPARE(store->expire(20), std::size_t(2));
        QCOMPARE(hashes(store->history("r")), (Hashes{"b"}));
        QVERIFY(store->history("s").empty());
    }

    // The relay-wide byte budget trusts these totals: a drift either way would refuse
    // clips on an empty relay or let the store grow without bound.
    void countsBytesThroughEveryChange_data() { addKinds(); }
    void countsBytesThroughEveryChange() {
        QFETCH(QString, kind);
        auto store = makeStore(kind);
        // At most three clips and 1000 bytes per room.
        const RoomLimits limits{3, 1'000, 32};
        const auto totals = [&] {
            return std::tuple(store->totalBytes(), store->roomBytes("r"), store->roomBytes("s"));
        };
        using Totals = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
        QCOMPARE(totals(), (Totals{0, 0, 0}));
        store->put("r", clip("a", 10, 100), limits);
        store->put("r", clip("b", 20, 200), limits);
        store->put("s", clip("a", 15, 50), limits);
        QCOMPARE(totals(), (Totals{350, 300, 50}));
        // r goes from 100 + 200 to 200 + 300 = 500, and the total from 350 to 550.
        store->put("r", clip("a", 30, 300), limits); // replaces the 100-byte "a"
        QCOMPARE(totals(), (Totals{550, 500, 50}));
        // r would reach 1100 bytes, over 1000, so the oldest clip "b" (200) is evicted, leaving
        // 300 + 600 = 900.
        store->put("r", clip("c", 40, 600), limits); // evicts "b" for the byte limit
        QCOMPARE(totals(), (Totals{950, 900, 50}));
        store->put("r", clip("d", 50, 10), limits);
        QCOMPARE(store->remove("r", {"d", "missing"}, 50).removed, (Hashes{"d"}));
        // Removing the 10-byte "d" brings the totals back to where they stood before it was added.
        QCOMPARE(totals(), (Totals{950, 900, 50}));
        store->put("r", clip("e", 60, 5), limits);
        // r holds a(30), c(40) and e(60), so clearing at 40 takes a and c, leaving e's 5 bytes
        // plus s's 50.
        QCOMPARE(store->clear("r", 40).removed, std::size_t(2));
        QCOMPARE(totals(), (Totals{55, 5, 50}));
        // expire(61) removes e at 60 and s's "a" at 15, emptying the store.
        QCOMPARE(store->expire(61), std::size_t(2));
        QCOMPARE(totals(), (Totals{0, 0, 0}));
    }

    void sqliteKeepsEverythingAcrossAReopen() {
        const auto path = _dir.filePath(QStringLiteral("reopen.db")).toStdString();
        {
            // The inner scope destroys the first store before the same file is opened again.
            SqliteStore store(path);
            store.put("r", clip("a", 10), {});
            store.put("r", clip("b", 20), {});
        }
        SqliteStore store(path);
        const auto clips = store.history("r");
        QCOMPARE(hashes(clips), (Hashes{"a", "b"}));
        // The body of the second clip reads back byte for byte.
        QCOMPARE(*clips[1].body, std::string(10, 'x'));
        QCOMPARE(*store.lastTimestamp("r"), 20);
        QCOMPARE(store.totalBytes(), std::uint64_t(20));
        QFile file(QString::fromStdString(path));
        // The database file must carry no read permission for group or others.
        QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }

    void sqliteRefusesAnUnusablePath() {
        // The constructor throws StoreError when the file's directory does not exist.
        QVERIFY_THROWS_EXCEPTION(
            StoreError, SqliteStore(_dir.filePath(QStringLiteral("no/such/dir.db")).toStdString()));
    }
};

QTEST_GUILESS_MAIN(TestRelayStore)
#include "tst_relay_store.moc"
