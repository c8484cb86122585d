/*
 * Qt tests for ClipQueue, a queue of clips kept as files in one directory. init gives each test a
 * fresh temporary directory and a fake clock held in _now. The queue reads that clock through the
 * lambda in its Options, so a test moves time by changing _now instead of sleeping. put creates
 * queue files with chosen content, size and age relative to _now, and drain awaits the queue's
 * asynchronous drain so each result can be checked in line. The tests cover which files are taken,
 * batch limits, reaping, requeue, parking, failure counters, cooldowns, beat files, the size bound
 * and the directory watch.
 */
#include "platform/clip_queue.h"
#include "support/await.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using namespace std::chrono_literals;

namespace {

// Used to size sparse files for the byte limits without writing that much real data.
constexpr qint64 MiB = 1024 * 1024;

// Keeps batch order, so a comparison against this list checks both which items were taken and
// their order.
QStringList namesOf(const QList<ClipQueueItem> &items) {
    QStringList names;
    for (const ClipQueueItem &item : items) {
        names.append(item.name);
    }
    return names;
}

} // namespace

class TestClipQueue : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    // Fake clock returned by the queue's clock lambda; adding to it makes files look older and
    // moves cooldowns and caches forward.
    Timestamp _now;
    std::unique_ptr<ClipQueue> _queue;

    QString path(const QString &name) const { return _dir->filePath(name); }

    /// A queue file whose last modification lies age before the test's clock. A size
    /// without content makes a sparse file of that size.
    void put(const QString &name, const QByteArray &content = "clip",
             std::chrono::microseconds age = 0s, qint64 sparseSize = -1) {
        // Truncate lets a second put to the same name replace the file. With sparseSize the file
        // starts with content and is padded to that size, e.g. "x" resized to 30 MiB. The
        // modification time is _now minus age, so ages are measured against the fake clock.
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        if (sparseSize >= 0) {
            QVERIFY(file.resize(sparseSize));
        }
        QVERIFY(file.flush());
        QVERIFY(
            file.setFileTime((_now - age).toLocalDateTime(), QFileDevice::FileModificationTime));
    }

    QStringList files() const {
        // Hidden is included so names starting with a dot are listed too; sorting by name gives a
        // stable order to compare against literal lists.
        return QDir(_dir->path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }

    QList<ClipQueueItem> drain(const QSet<QString> &skip = {}) {
        return test::await(_queue->drain(skip));
    }

private Q_SLOTS:
    // Qt Test runs this before every test function and data row, so no files, counters or
    // cooldowns carry over between them.
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        _now = Timestamp::now();
        _queue =
            std::make_unique<ClipQueue>(ClipQueue::Options{_dir->path(), [this] { return _now; }});
    }

    // With no directory every call is a no-op: drain gives nothing, parkFile and hasUntriedWork
    // report false and watch returns null, while the rest must just return.
    void withoutDirectoryEverythingIsInert() {
        ClipQueue queue(ClipQueue::Options{std::nullopt, [this] { return _now; }});
        QVERIFY(test::await(queue.drain({})).isEmpty());
        QVERIFY(!queue.hasUntriedWork());
        QVERIFY(!queue.parkFile(QStringLiteral("a")));
        QVERIFY(queue.watch() == nullptr);
        test::await(queue.requeue(ClipQueueItem::ofText(QStringLiteral("a"), QStringLiteral("x"))));
        queue.enforceBound();
        queue.beat();
        queue.releaseBeat();
    }

    // Rows show that extensions match in any case, that only png, jpg, jpeg, webp and gif count as
    // images, and that .part, .dead and drain.beat. names are left on disk and not delivered.
    void filesAreTakenByKind_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind"); // text, image or none
        QTest::addColumn<QString>("mime");
        QTest::addColumn<bool>("staysOnDisk");
        // clang-format off
        QTest::newRow("upper-case PNG") << u"photo.PNG"_qs << u"image"_qs << u"image/png"_qs << false;
        QTest::newRow("jpg") << u"a.jpg"_qs << u"image"_qs << u"image/jpeg"_qs << false;
        QTest::newRow("jpeg") << u"a.jpeg"_qs << u"image"_qs << u"image/jpeg"_qs << false;
        QTest::newRow("webp") << u"a.webp"_qs << u"image"_qs << u"image/webp"_qs << false;
        QTest::newRow("gif") << u"a.gif"_qs << u"image"_qs << u"image/gif"_qs << false;
        QTest::newRow("no extension") << u"note"_qs << u"text"_qs << QString() << false;
        QTest::newRow("txt") << u"note.txt"_qs << u"text"_qs << QString() << false;
        QTest::newRow("bmp is not an image here") << u"a.bmp"_qs << u"text"_qs << QString() << false;
        QTest::newRow("hidden name") << u".note"_qs << u"text"_qs << QString() << false;
        QTest::newRow("part") << u"clip.JPG.part"_qs << u"none"_qs << QString() << true;
        QTest::newRow("upper-case part") << u"X.PART"_qs << u"none"_qs << QString() << true;
        QTest::newRow("dead") << u"a.txt.dead"_qs << u"none"_qs << QString() << true;
        QTest::newRow("beat") << u"drain.beat.123"_qs << u"none"_qs << QString() << true;
        // clang-format on
    }

    // A delivered file is removed from disk. An image item has bytes and mime and no text; a text
    // item has only text.
    void filesAreTakenByKind() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, mime);
        QFETCH(bool, staysOnDisk);
        put(name, "content");
        const QList<ClipQueueItem> batch = drain();
        QCOMPARE(QFileInfo::exists(path(name)), staysOnDisk);
        if (kind == u"none") {
            QVERIFY(batch.isEmpty());
            return;
        }
        QCOMPARE(batch.size(), 1);
        const ClipQueueItem &item = batch.front();
        QCOMPARE(item.name, name);
        if (kind == u"image") {
            QCOMPARE(item.bytes, std::optional<QByteArray>("content"));
            QCOMPARE(item.mime, std::optional(mime));
            QVERIFY(!item.text);
        } else {
            QCOMPARE(item.text, std::optional(QStringLiteral("content")));
            QVERIFY(!item.bytes && !item.mime);
        }
    }

    // One file per size, then the expected size of each batch. Thirty-one 1-byte files give 30
    // then 1, the count cap. A 30 MiB first file still goes out alone. With 13 MiB plus 13 MiB the
    // batch closes after the second file. After 1 byte, the 30 MiB file is still added, so the
    // byte limit is checked after a file joins.
    void batchesAreBoundedByCountAndBytes_data() {
        QTest::addColumn<QList<qint64>>("sizes"); // one file per size, names in this order
        QTest::addColumn<QList<int>>("batches");
        // clang-format off
        QTest::newRow("31 tiny clips") << QList<qint64>(31, 1) << QList<int>{30, 1};
        QTest::newRow("30 MiB image first") << QList<qint64>{30 * MiB, 1, 1} << QList<int>{1, 2};
        QTest::newRow("budget reached by the second") << QList<qint64>{13 * MiB, 13 * MiB, 1} << QList<int>{2, 1};
        QTest::newRow("small then large") << QList<qint64>{1, 30 * MiB, 1} << QList<int>{2, 1};
        // clang-format on
    }

    void batchesAreBoundedByCountAndBytes() {
        QFETCH(QList<qint64>, sizes);
        QFETCH(QList<int>, batches);
        for (qsizetype i = 0; i < sizes.size(); ++i) {
            // Zero-padded names such as 000 and 001 sort in creation order, so the sorted check
            // below shows that batches take names in ascending order.
            const QString name = QStringLiteral("%1.png").arg(i, 3, 10, QLatin1Char('0'));
            put(name, "x", 0s, sizes.at(i));
        }
        QList<int> seen;
        QStringList order;
        // Drains until a batch comes back empty, recording each batch size and the names in the
        // order delivered.
        for (QList<ClipQueueItem> batch = drain(); !batch.isEmpty(); batch = drain()) {
            seen.append(int(batch.size()));
            order += namesOf(batch);
        }
        QCOMPARE(seen, batches);
        QStringList sorted = order;
        sorted.sort();
        QCOMPARE(order, sorted);
    }

    // A skipped name is left out of the batch and its file is kept.
    void skippedNamesStayQueued() {
        put(QStringLiteral("a"));
        put(QStringLiteral("b"));
        QCOMPARE(namesOf(drain({QStringLiteral("a")})), QStringList{QStringLiteral("b")});
        QVERIFY(QFileInfo::exists(path(QStringLiteral("a"))));
    }

    // With the fake clock, 29 s keeps a leftover and 31 s removes it. This holds for .part files
    // in any case and for empty clips of either kind. Drain delivers none of these files, fresh or
    // stale.
    void staleLeftoversAreReaped_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<bool>("remains");
        // clang-format off
        QTest::newRow("fresh part") << u"a.part"_qs << QByteArray("x") << 29 << true;
        QTest::newRow("stale part") << u"a.part"_qs << QByteArray("x") << 31 << false;
        QTest::newRow("stale upper-case part") << u"X.PART"_qs << QByteArray("x") << 31 << false;
        QTest::newRow("fresh empty text") << u"empty"_qs << QByteArray() << 29 << true;
        QTest::newRow("stale empty text") << u"empty"_qs << QByteArray() << 31 << false;
        QTest::newRow("stale empty image") << u"empty.png"_qs << QByteArray() << 31 << false;
        // clang-format on
    }

    void staleLeftoversAreReaped() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(int, ageSeconds);
        QFETCH(bool, remains);
        put(name, content, std::chrono::seconds(ageSeconds));
        QVERIFY(drain().isEmpty());
        QCOMPARE(QFileInfo::exists(path(name)), remains);
    }

    void unreadableTextStaysAndIsTried() {
        // The explicit length of 6 keeps the zero byte that would otherwise end the literal.
        put(QStringLiteral("binary"), QByteArray("\xff\xfe\x00"
                                                 "bad",
                                                 6));
        put(QStringLiteral("good"));
        // The file that cannot be read as text is not delivered; it stays on disk and is recorded
        // as tried.
        QCOMPARE(namesOf(drain()), QStringList{QStringLiteral("good")});
        QVERIFY(QFileInfo::exists(path(QStringLiteral("binary"))));
        QCOMPARE(_queue->triedNames(), QStringList{QStringLiteral("binary")});
    }

    // requeue writes an item back under its own name. b.png is overwritten rather than copied, so
    // only two files remain, and drain returns them in name order with the new content.
    void requeueWritesBackUnderTheSameName() {
        put(QStringLiteral("b.png"), "old");
        test::await(_queue->requeue(ClipQueueItem::ofText(QStringLiteral("a"), u"héllo"_qs)));
        test::await(_queue->requeue(
            ClipQueueItem::ofImage(QStringLiteral("b.png"), "new", QStringLiteral("image/png"))));
        QCOMPARE(files(), (QStringList{QStringLiteral("a"), QStringLiteral("b.png")}));
        const QList<ClipQueueItem> batch = drain();
        QCOMPARE(batch.size(), 2);
        QCOMPARE(batch.at(0).text, std::optional(u"héllo"_qs));
        QCOMPARE(batch.at(1).bytes, std::optional<QByteArray>("new"));
    }

    // requeue creates the missing nested directories, which must not be readable by group or
    // others.
    void requeueMakesTheDirectory() {
        const QString nested = _dir->filePath(QStringLiteral("data/dovrel/queue"));
        ClipQueue queue(ClipQueue::Options{nested, [this] { return _now; }});
        test::await(queue.requeue(ClipQueueItem::ofText(QStringLiteral("a"), QStringLiteral("x"))));
        QVERIFY(QFileInfo::exists(nested + QStringLiteral("/a")));
        QCOMPARE(QFileInfo(nested).permissions() &
                     (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                 QFileDevice::Permissions());
    }

    // Names containing a slash are refused by both requeue and parkFile, and files in
    // sub-directories are never drained.
    void namesWithASlashAreNeverWritten() {
        QDir(_dir->path()).mkdir(QStringLiteral("sub"));
        put(QStringLiteral("sub/x"));
        test::await(_queue->requeue(ClipQueueItem::ofText(QStringLiteral("sub/y"), u"t"_qs)));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("sub/y"))));
        QVERIFY(!_queue->parkFile(QStringLiteral("sub/x")));
        QVERIFY(QFileInfo::exists(path(QStringLiteral("sub/x"))));
        // Sub-directories are not part of the queue.
        QVERIFY(drain().isEmpty());
    }

    // Parking renames the file to its name plus ".dead" and logs the debug line; ignoreMessage
    // also fails the test if that line is not logged. A missing file or a null name returns false.
    void parkingRenamesAndLogs() {
        put(QStringLiteral("bad.png"));
        QTest::ignoreMessage(QtDebugMsg, "ClipQueue: parked unprocessable clip bad.png");
        QVERIFY(_queue->parkFile(QStringLiteral("bad.png")));
        QCOMPARE(files(), QStringList{QStringLiteral("bad.png.dead")});
        QVERIFY(!_queue->parkFile(QStringLiteral("missing")));
        QVERIFY(!_queue->parkFile(std::nullopt));
    }

    // Only the third counted failure for a name returns true; the fourth returns false again, and
    // a null name never counts.
    void thirdCountedFailureGivesUp() {
        const QString name = QStringLiteral("a");
        const QList<bool> results{_queue->noteItemFailure(name), _queue->noteItemFailure(name),
                                  _queue->noteItemFailure(name), _queue->noteItemFailure(name)};
        QCOMPARE(results, (QList<bool>{false, false, true, false}));
        QVERIFY(!_queue->noteItemFailure(std::nullopt));
    }

    void failureCountsForgetTheOldest() {
        const QString first = QStringLiteral("first");
        QVERIFY(!_queue->noteItemFailure(first));
        QVERIFY(!_queue->noteItemFailure(first));
        // 501 other names push "first" out of the failure counts; had its two strikes been kept,
        // the next call would be its third and would return true.
        for (int i = 0; i < 501; ++i) {
            QVERIFY(!_queue->noteItemFailure(QString::number(i)));
        }
        // Its two strikes were dropped to make room: it starts over.
        QVERIFY(!_queue->noteItemFailure(first));
    }

    void triedNamesKeepTheNewest() {
        // After 5002 names only the newest 5001 are kept, so "0" is the one dropped.
        for (int i = 0; i < 5002; ++i) {
            _queue->noteAttemptFailed(QString::number(i));
        }
        QCOMPARE(_queue->triedNames().size(), 5001);
        QCOMPARE(_queue->triedNames().front(), QStringLiteral("1"));
        // A name already there keeps its place; the oldest still makes room.
        _queue->noteAttemptFailed(QStringLiteral("3000"));
        QCOMPARE(_queue->triedNames().size(), 5000);
        QCOMPARE(_queue->triedNames().front(), QStringLiteral("2"));
        QCOMPARE(_queue->triedNames().back(), QStringLiteral("5001"));
    }

    // Each failure sets a cooldown. Escalating ones double it from 15 s up to a cap of 240 s,
    // while a non-escalating one repeats the current step: true, false, true gives 15, 15, 30.
    void cooldownsEscalate_data() {
        QTest::addColumn<QList<bool>>("escalations");
        QTest::addColumn<QList<int>>("seconds");
        // clang-format off
        QTest::newRow("six in a row") << QList<bool>(6, true) << QList<int>{15, 30, 60, 120, 240, 240};
        QTest::newRow("a fixed one does not advance") << QList<bool>{true, false, true} << QList<int>{15, 15, 30};
        // clang-format on
    }

    void cooldownsEscalate() {
        QFETCH(QList<bool>, escalations);
        QFETCH(QList<int>, seconds);
        QList<int> seen;
        for (bool escalate : escalations) {
            _queue->noteDrainFailure(escalate);
            // _now stays fixed inside the loop, so each value is the full cooldown length; the
            // microsecond difference divided by 1,000,000 gives seconds.
            seen.append(int((*_queue->cooldownUntil() - _now).count() / 1'000'000));
        }
        QCOMPARE(seen, seconds);
        QVERIFY(_queue->inCooldown());
        // The longest cooldown in either row is 240 s, so moving the clock 240 s ends it.
        _now = _now + 240s;
        QVERIFY(!_queue->inCooldown());
    }

    // After two failures and a success, the cooldown is cleared and the next failure starts again
    // at 15 s.
    void successEndsCooldownAndEscalation() {
        _queue->noteDrainFailure();
        _queue->noteDrainFailure();
        _queue->noteDrainSuccess();
        QVERIFY(!_queue->inCooldown());
        _queue->noteDrainFailure();
        QCOMPARE(*_queue->cooldownUntil() - _now, std::chrono::microseconds(15s));
    }

    // The result of hasUntriedWork is cached for 300 ms of fake time. At 299 ms it still gives the
    // old false, and at 300 ms it scans again and sees "a". Once "a" is noted as tried it is no
    // longer untried work.
    void untriedWorkIsCachedBriefly() {
        QVERIFY(!_queue->hasUntriedWork());
        put(QStringLiteral("a"));
        _now = _now + 299ms;
        QVERIFY(!_queue->hasUntriedWork());
        _now = _now + 1ms;
        QVERIFY(_queue->hasUntriedWork());
        _queue->noteAttemptFailed(QStringLiteral("a"));
        _now = _now + 300ms;
        QVERIFY(!_queue->hasUntriedWork());
        // Exact lower-case suffixes: an upper-case part file counts as work.
        put(QStringLiteral("X.PART"));
        put(QStringLiteral("y.part"));
        put(QStringLiteral("z.dead"));
        _now = _now + 300ms;
        QVERIFY(_queue->hasUntriedWork());
        QFile::remove(path(QStringLiteral("X.PART")));
        _now = _now + 300ms;
        QVERIFY(!_queue->hasUntriedWork());
    }

    // A drain that finds clips writes a beat file named after the drain time in microseconds.
    // beat() rewrites the file's time only once 5 s have passed: at +4 s it is unchanged and at +5
    // s it moves by 5 s. releaseBeat deletes the file.
    void beatFileLife() {
        put(QStringLiteral("a"));
        drain();
        const QString beat = _queue->beatName();
        QCOMPARE(beat, QStringLiteral("drain.beat.%1").arg(_now.micros()));
        QVERIFY(QFileInfo::exists(path(beat)));
        const QDateTime first = QFileInfo(path(beat)).lastModified();
        _now = _now + 4s;
        _queue->beat();
        QCOMPARE(QFileInfo(path(beat)).lastModified(), first);
        _now = _now + 1s;
        _queue->beat();
        QCOMPARE(QFileInfo(path(beat)).lastModified(), first.addSecs(5));
        _queue->releaseBeat();
        QVERIFY(!QFileInfo::exists(path(beat)));
        // An empty directory writes no beat.
        drain();
        QVERIFY(files().isEmpty());
    }

    // Files older than 60 s may be evicted, lowest names first, down to 200 files. 250 old files
    // lose old-000 to old-049. With 20 old and 230 young files, all 20 old ones go but the 59 s
    // young ones all stay, leaving 230. Exactly 200 files loses none.
    void boundEvictsOldestLowestNames_data() {
        QTest::addColumn<int>("oldFiles");
        QTest::addColumn<int>("youngFiles");
        QTest::addColumn<int>("remaining");
        QTest::addColumn<QString>("lowestRemaining");
        // clang-format off
        QTest::newRow("250 old") << 250 << 0 << 200 << u"old-050"_qs;
        QTest::newRow("230 of 250 young") << 20 << 230 << 230 << u"young-000"_qs;
        QTest::newRow("at the limit") << 200 << 0 << 200 << u"old-000"_qs;
        // clang-format on
    }

    void boundEvictsOldestLowestNames() {
        QFETCH(int, oldFiles);
        QFETCH(int, youngFiles);
        QFETCH(int, remaining);
        QFETCH(QString, lowestRemaining);
        const QByteArray kib(1024, 'x');
        for (int i = 0; i < oldFiles; ++i) {
            put(QStringLiteral("old-%1").arg(i, 3, 10, QLatin1Char('0')), kib, 61s);
        }
        for (int i = 0; i < youngFiles; ++i) {
            put(QStringLiteral("young-%1").arg(i, 3, 10, QLatin1Char('0')), kib, 59s);
        }
        _queue->enforceBound();
        const QStringList left = files();
        QCOMPARE(left.size(), remaining);
        QCOMPARE(left.front(), lowestRemaining);
    }

    // 90 + 90 + 30 MiB is over the byte limit. Evicting the lowest name "a" leaves 120 MiB, which
    // is within it, so b and c stay.
    void boundCountsBytes() {
        put(QStringLiteral("a"), "x", 61s, 90 * MiB);
        put(QStringLiteral("b"), "x", 61s, 90 * MiB);
        put(QStringLiteral("c"), "x", 61s, 30 * MiB);
        _queue->enforceBound();
        QCOMPARE(files(), (QStringList{QStringLiteral("b"), QStringLiteral("c")}));
    }

    // Reaping during the bound pass: .part files older than 30 s go, .dead files older than 86,400
    // s go, and beat files older than 300 s go. The 299 s beat is too old to count as a live drain
    // but not old enough to remove.
    void boundCleansUp() {
        put(QStringLiteral("old.part"), "x", 31s);
        put(QStringLiteral("new.part"), "x", 29s);
        put(QStringLiteral("old.dead"), "x", 86'401s);
        put(QStringLiteral("new.dead"), "x", 86'399s);
        put(QStringLiteral("drain.beat.1"), "", 301s);
        put(QStringLiteral("drain.beat.2"), "", 299s); // neither live nor stale
        _queue->enforceBound();
        QCOMPARE(files(), (QStringList{QStringLiteral("drain.beat.2"), QStringLiteral("new.dead"),
                                       QStringLiteral("new.part")}));
    }

    // A beat 59 s old counts as a live drain and blocks eviction. Even after it is deleted,
    // eviction stays held off until 15 s after the blocked call: at +14 s nothing is evicted and
    // at +15 s the count returns to 200. A completed pass then holds off the next for 60 s.
    void boundWaitsForLiveDrainsAndPauses() {
        for (int i = 0; i < 201; ++i) {
            put(QStringLiteral("c%1").arg(i, 3, 10, QLatin1Char('0')), "x", 120s);
        }
        put(QStringLiteral("drain.beat.99"), "", 59s); // another process is draining
        _queue->enforceBound();
        QCOMPARE(files().size(), 202);

        QFile::remove(path(QStringLiteral("drain.beat.99")));
        _now = _now + 14s;
        _queue->enforceBound();
        QCOMPARE(files().size(), 201);
        _now = _now + 1s;
        _queue->enforceBound();
        QCOMPARE(files().size(), 200);

        // A pass pauses the next for a minute.
        put(QStringLiteral("d"), "x", 120s);
        _now = _now + 59s;
        _queue->enforceBound();
        QCOMPARE(files().size(), 201);
        _now = _now + 1s;
        _queue->enforceBound();
        QCOMPARE(files().size(), 200);
    }

    // watch creates the missing directory. Writing a clip emits changed; QTRY_VERIFY polls until
    // the signal arrives or the default timeout passes. The spy is cleared after that, so the
    // later check sees only what removing the beat file emits, and it must emit nothing.
    void watchSignalsClipsNotBeats() {
        const QString nested = _dir->filePath(QStringLiteral("q"));
        ClipQueue queue(ClipQueue::Options{nested, [this] { return _now; }});
        std::unique_ptr<ClipQueueWatch> watch = queue.watch();
        QVERIFY(watch);
        QVERIFY(QFileInfo(nested).isDir());
        QSignalSpy changed(watch.get(), &ClipQueueWatch::changed);
        QFile beat(nested + QStringLiteral("/drain.beat.5"));
        QVERIFY(beat.open(QIODevice::WriteOnly));
        beat.close();
        QVERIFY(ClipQueue::writeFile(nested, QStringLiteral("a"), "clip"));
        QTRY_VERIFY(changed.size() >= 1);
        changed.clear();
        QFile::remove(nested + QStringLiteral("/drain.beat.5"));
        QTest::qWait(100); // inotify reports within a few milliseconds
        QCOMPARE(changed.size(), 0);
    }
};

// Runs the tests without a GUI application; the moc include is needed because the Q_OBJECT class
// is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestClipQueue)
#include "tst_clip_queue.moc"
