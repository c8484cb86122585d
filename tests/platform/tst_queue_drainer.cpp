/*
 * Drives a QueueDrainer over a ClipQueue kept in a temporary directory, with a fake push, a fake
 * connection flag and a clock the tests set by hand. Each clip is a file named after itself. The
 * push records the name, can be held at a Gate, can drop the connection and can throw, so a test
 * chooses for each clip whether its upload fails. After a run, tests compare the names pushed, the
 * files left, a clip's strike count and the seconds of cooldown left. init rebuilds all of this
 * before each test, so tests share no state.
 */
#include "platform/queue_drainer.h"
#include "support/await.h"

#include <QCoroSignal>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using namespace std::chrono_literals;

namespace {

constexpr qint64 MiB = 1024 * 1024;

/// Lets a test hold a push until it says so.
class Gate : public QObject {
    Q_OBJECT
public:
    // The flag is set before the signal is emitted, so a pass() that starts after open() returns
    // at once instead of waiting for a signal that has already gone.
    void open() {
        _open = true;
        Q_EMIT opened();
    }
    QCoro::Task<> pass() {
        if (!_open) {
            co_await qCoro(this, &Gate::opened);
        }
    }
    bool isOpen() const { return _open; }

Q_SIGNALS:
    void opened();

private:
    bool _open = false;
};

} // namespace

class TestQueueDrainer : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    Timestamp _now;
    std::unique_ptr<ClipQueue> _queue;
    std::unique_ptr<QueueDrainer> _drainer;
    bool _connected = true;
    QStringList _attempts;
    QStringList _failing;
    /// After the push of this clip the connection is gone.
    QString _dropAfter;
    // Non-null only while a test holds pushes; it points at a Gate on that test's stack.
    Gate *_gate = nullptr;

    // Order matters here. The name is recorded before the gate, so a held push is already visible
    // in _attempts. The connection drops before the failure is thrown, so one clip can both fail
    // and take the connection down with it.
    QCoro::Task<> push(ClipQueueItem item) {
        _attempts.append(item.name);
        if (_gate) {
            co_await _gate->pass();
        }
        if (item.name == _dropAfter) {
            _connected = false;
        }
        if (_failing.contains(item.name)) {
            throw std::runtime_error("upload failed");
        }
    }

    // The file holds its own name; when a size is given it is resized, e.g. 30 * MiB gives a
    // 31457280-byte file.
    void put(const QString &name, qint64 size = -1) {
        QFile file(_dir->filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(name.toUtf8());
        if (size >= 0) {
            QVERIFY(file.resize(size));
        }
    }

    // Hidden entries are listed too, sorted by name, so any dot-file the queue leaves in the
    // directory shows up in comparisons.
    QStringList files() const {
        return QDir(_dir->path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    /// Counted failures of a clip, found by counting on until the queue gives up.
    int strikesOf(const QString &name) {
        // Each call adds a failure to the queue. With one strike already, the first call reaches
        // two and returns false, and the second reaches three and returns true, giving 3 - 2 = 1.
        // With no strikes, only the third call gives up, so 0 is returned. -1 means three more
        // failures did not make it give up.
        for (int more = 1; more <= 3; ++more) {
            if (_queue->noteItemFailure(name)) {
                return 3 - more;
            }
        }
        return -1;
    }

    int cooldownSeconds() const {
        if (!_queue->inCooldown()) {
            return -1;
        }
        // Measured from the fake clock; the difference's count is divided by 1'000'000 to give
        // whole seconds.
        return int((*_queue->cooldownUntil() - _now).count() / 1'000'000);
    }

    void run() { test::await(_drainer->run()); }

private Q_SLOTS:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        _now = Timestamp::now();
        // The queue reads time only through this lambda, so assigning _now moves its clock.
        _queue =
            std::make_unique<ClipQueue>(ClipQueue::Options{_dir->path(), [this] { return _now; }});
        _connected = true;
        _attempts.clear();
        _failing.clear();
        _dropAfter.clear();
        _gate = nullptr;
        // The drainer sees the push and the connection only through these lambdas, so changing
        // _failing, _dropAfter, _connected or _gate between runs steers it.
        _drainer = std::make_unique<QueueDrainer>(
            [this](ClipQueueItem item) { return push(std::move(item)); },
            [this] { return _connected; }, QueueDrainer::Options{_queue.get(), 10ms});
    }

    void blame_data() {
        QTest::addColumn<QStringList>("queued");
        QTest::addColumn<QStringList>("large"); // 30 MiB images
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<QString>("dropAfter");
        QTest::addColumn<QStringList>("attempts");
        QTest::addColumn<QStringList>("remaining");
        QTest::addColumn<QStringList>("strikes"); // name=count
        QTest::addColumn<int>("cooldown");        // seconds; -1 none
        const QStringList ten{u"c0"_qs, u"c1"_qs, u"c2"_qs, u"c3"_qs, u"c4"_qs,
                              u"c5"_qs, u"c6"_qs, u"c7"_qs, u"c8"_qs, u"c9"_qs};
        // One escalation happened before each run, so a fixed cooldown (15 s) and an
        // escalating one (30 s) differ.
        // clang-format off
        QTest::newRow("first of three fails, the rest go through")
            << QStringList{u"a"_qs, u"b"_qs, u"c"_qs} << QStringList{} << QStringList{u"a"_qs} << QString()
            << QStringList{u"a"_qs, u"b"_qs, u"c"_qs} << QStringList{u"a"_qs} << QStringList{u"a=1"_qs} << 15;
        // Nothing after c succeeds, so the failure is not put on c: it gets no strike and the
        // cooldown escalates from 15 to 30 s.
        QTest::newRow("last of three fails, connection up")
            << QStringList{u"a"_qs, u"b"_qs, u"c"_qs} << QStringList{} << QStringList{u"c"_qs} << QString()
            << QStringList{u"a"_qs, u"b"_qs, u"c"_qs} << QStringList{u"c"_qs} << QStringList{u"c=0"_qs} << 30;
        QTest::newRow("large clip fails alone")
            << QStringList{} << QStringList{u"big.png"_qs} << QStringList{u"big.png"_qs} << QString()
            << QStringList{u"big.png"_qs} << QStringList{u"big.png"_qs} << QStringList{u"big.png=0"_qs} << 30;
        // z succeeds after big.png fails, so big.png takes the strike and the cooldown stays at
        // the fixed 15 s.
        QTest::newRow("large clip fails, a later batch goes through")
            << QStringList{u"z"_qs} << QStringList{u"big.png"_qs} << QStringList{u"big.png"_qs} << QString()
            << QStringList{u"big.png"_qs, u"z"_qs} << QStringList{u"big.png"_qs} << QStringList{u"big.png=1"_qs} << 15;
        // c2's push clears _connected, so the run stops before c3 and c3 to c9 stay on disk;
        // nothing failed, so there is no strike and no cooldown.
        QTest::newRow("connection drops before the fourth of ten")
            << ten << QStringList{} << QStringList{} << u"c2"_qs
            << ten.mid(0, 3) << ten.mid(3) << QStringList{} << -1;
        // a throws after dropping the connection: it gets no strike, there is no cooldown, and b
        // is never tried.
        QTest::newRow("failure followed by a drop is not counted")
            << QStringList{u"a"_qs, u"b"_qs} << QStringList{} << QStringList{u"a"_qs} << u"a"_qs
            << QStringList{u"a"_qs} << QStringList{u"a"_qs, u"b"_qs} << QStringList{u"a=0"_qs} << -1;
        QTest::newRow("everything goes through")
            << QStringList{u"a"_qs, u"b"_qs} << QStringList{} << QStringList{} << QString()
            << QStringList{u"a"_qs, u"b"_qs} << QStringList{} << QStringList{} << -1;
        // clang-format on
    }

    void blame() {
        QFETCH(QStringList, queued);
        QFETCH(QStringList, large);
        QFETCH(QStringList, failing);
        QFETCH(QString, dropAfter);
        QFETCH(QStringList, attempts);
        QFETCH(QStringList, remaining);
        QFETCH(QStringList, strikes);
        QFETCH(int, cooldown);
        for (const QString &name : std::as_const(queued)) {
            put(name);
        }
        for (const QString &name : std::as_const(large)) {
            put(name, 30 * MiB);
        }
        // A cooldown that has run out, but whose escalation is remembered.
        _queue->noteDrainFailure();
        // 16 s is one second past the 15 s that the first escalation gives.
        _now = _now + 16s;
        _failing = failing;
        _dropAfter = dropAfter;

        run();
        QCOMPARE(_attempts, attempts);
        QCOMPARE(files(), remaining);
        for (const QString &entry : std::as_const(strikes)) {
            const QString name = entry.section(u'=', 0, 0);
            // Names are the text before '=' and counts the text after it; strikesOf adds failures
            // to the queue, so it runs only after every other check on that clip.
            QCOMPARE(strikesOf(name), entry.section(u'=', 1).toInt());
        }
        QCOMPARE(cooldownSeconds(), cooldown);
        QVERIFY(!_drainer->running());
    }

    void secondRunWhileRunningLeavesTheQueueAlone() {
        put(QStringLiteral("a"));
        put(QStringLiteral("b"));
        Gate gate;
        _gate = &gate;
        // The first run stays suspended inside a's push until the gate opens; the second run()
        // below pushes nothing because one run is already going.
        auto first = _drainer->run();
        QVERIFY(_drainer->running());
        // QTRY spins the event loop so the held run can reach its push.
        QTRY_COMPARE(_attempts, QStringList{QStringLiteral("a")});
        run();
        QCOMPARE(_attempts, QStringList{QStringLiteral("a")});
        gate.open();
        test::await(std::move(first));
        QCOMPARE(_attempts, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        QVERIFY(files().isEmpty());
    }

    void noRunWithoutConnection() {
        put(QStringLiteral("a"));
        _connected = false;
        run();
        QVERIFY(_attempts.isEmpty());
        QCOMPARE(files(), QStringList{QStringLiteral("a")});
    }

    void cooldownHoldsBackOnlyFailedClips() {
        put(QStringLiteral("a"));
        _failing = QStringList{QStringLiteral("a")};
        run();
        // With no earlier escalation, a first failure gives 15 s.
        QCOMPARE(cooldownSeconds(), 15);
        QCOMPARE(_queue->triedNames(), QStringList{QStringLiteral("a")});

        // Only the failed clip is queued: nothing to do during the cooldown.
        _attempts.clear();
        run();
        QVERIFY(_attempts.isEmpty());

        // A new clip goes at once; the failed one waits. A cooldown run does not end
        // the cooldown.
        put(QStringLiteral("b"));
        _now = _now + 1s;
        run();
        QCOMPARE(_attempts, QStringList{QStringLiteral("b")});
        QVERIFY(_queue->inCooldown());

        // Now 16 s after the failure, past the 15 s cooldown, so a is retried; its success ends
        // the cooldown and empties the tried list.
        _now = _now + 15s;
        _failing.clear();
        _attempts.clear();
        run();
        QCOMPARE(_attempts, QStringList{QStringLiteral("a")});
        QVERIFY(!_queue->inCooldown());
        QVERIFY(_queue->triedNames().isEmpty());
    }

    void thirdCountedFailureParksTheClip() {
        _failing = QStringList{QStringLiteral("a.png")};
        for (int round = 1; round <= 3; ++round) {
            // a.png is written again each round and b<round> sorts after it and succeeds, so each
            // failure of a.png is put on a.png and counted.
            put(QStringLiteral("a.png"));
            put(QStringLiteral("b%1").arg(round));
            if (round == 3) {
                // Expected only in the third round, where the third counted failure parks the clip
                // and logs this.
                QTest::ignoreMessage(QtDebugMsg, "ClipQueue: parked unprocessable clip a.png");
            }
            run();
            _now = _now + 15s; // past the fixed cooldown
        }
        // The parked clip is renamed with a .dead suffix, and every b file was pushed and removed.
        QCOMPARE(files(), QStringList{QStringLiteral("a.png.dead")});
        QCOMPARE(cooldownSeconds(), -1); // its fixed 15 s ran out
    }

    void beatIsKeptFreshAndReleased() {
        put(QStringLiteral("a"));
        Gate gate;
        _gate = &gate;
        auto running = _drainer->run();
        QTRY_COMPARE(_attempts, QStringList{QStringLiteral("a")});
        const QString beat = _dir->filePath(_queue->beatName());
        QVERIFY(QFileInfo::exists(beat));
        const QDateTime first = QFileInfo(beat).lastModified();
        // Moving the fake clock 6 s on makes the drainer refresh the beat file; lastModified is
        // real file time, so QTRY waits for the refresh.
        _now = _now + 6s;
        QTRY_VERIFY(QFileInfo(beat).lastModified() > first);
        gate.open();
        test::await(std::move(running));
        // The beat file is removed once the run ends.
        QVERIFY(!QFileInfo::exists(beat));
    }

    void ownerGoneDuringPushWritesTheRestBack() {
        put(QStringLiteral("a"));
        put(QStringLiteral("b"));
        Gate gate;
        _gate = &gate;
        auto running = _drainer->run();
        QTRY_COMPARE(_attempts, QStringList{QStringLiteral("a")});
        // The drainer is destroyed while its run is suspended at the gate; the coroutine in
        // running still finishes once the gate opens.
        _drainer.reset();
        _connected = false;
        gate.open();
        test::await(std::move(running));
        // a went through before the owner noticed; b is back on disk.
        QCOMPARE(files(), QStringList{QStringLiteral("b")});
    }
};

QTEST_GUILESS_MAIN(TestQueueDrainer)
#include "tst_queue_drainer.moc"
