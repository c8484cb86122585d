/*
 * Tests ClipProgress, which tracks the stage, clip hash and byte counts of one large clip and
 * turns them into status text, a tooltip and a fraction. Progress starts with begin or reporter
 * and stops with end, which takes effect only for the matching stage and, when a hash is given,
 * the matching hash. Reporter callables can be called from worker threads, and their counts reach
 * the object later, so the tests poll with QTRY_COMPARE. Reports from a reporter whose stage was
 * replaced or ended are dropped.
 */
#include "core/sync/clip_progress.h"

#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

using namespace dovrel;
using namespace Qt::StringLiterals;

using Stage = ClipProgress::Stage;

class TestClipProgress : public QObject {
    Q_OBJECT
private slots:
    void wordsForEachStage_data();
    void wordsForEachStage();
    void smallClipsAreNotReported();
    void workerReportsArriveUntilTheStageEnds();
    void endingAnotherClipsStageChangesNothing();
};

void TestClipProgress::wordsForEachStage_data() {
    QTest::addColumn<Stage>("stage");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("fraction");

    // clang-format off
    QTest::newRow("sealing")     << Stage::Sealing   << qint64(0)          << qint64(41'943'040) << u"Sealing 42 MB"_s          << 0.0;
    // The fraction is done / total: 12,000,000 / 40,000,000 = 0.3.
    QTest::newRow("sending")     << Stage::Sending   << qint64(12'000'000) << qint64(40'000'000) << u"Sending 12 MB of 40 MB"_s << 0.3;
    QTest::newRow("sent")        << Stage::Sending   << qint64(40'000'000) << qint64(40'000'000) << u"Sending 40 MB of 40 MB"_s << 1.0;
    // When done passes total, the text shows only the total and the fraction is capped at 1.0.
    QTest::newRow("past total")  << Stage::Opening   << qint64(50'000'000) << qint64(40'000'000) << u"Opening 40 MB"_s          << 1.0;
    // A total of 0 means unknown: the fraction is -1 and the text shows only what is done.
    QTest::newRow("receiving")   << Stage::Receiving << qint64(12'400'000) << qint64(0)          << u"Receiving 12 MB"_s        << -1.0;
    // With nothing done and no total, only the stage word is shown.
    QTest::newRow("just begun")  << Stage::Receiving << qint64(0)          << qint64(0)          << u"Receiving"_s              << -1.0;
    // Below 1 MB one decimal is kept, so 400,000 bytes becomes 0.4 MB.
    QTest::newRow("under 1 MB")  << Stage::Receiving << qint64(400'000)    << qint64(0)          << u"Receiving 0.4 MB"_s       << -1.0;
    // clang-format on
}

void TestClipProgress::wordsForEachStage() {
    QFETCH(Stage, stage);
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(QString, text);
    QFETCH(double, fraction);

    ClipProgress progress;
    QVERIFY(progress.text().isEmpty() && progress.toolTip().isEmpty());
    progress.begin(stage, u"h"_s, total);
    progress.advance(done);
    QCOMPARE(progress.text(), text);
    // The tooltip prefixes the same text with the application name and is empty again once the
    // stage ends.
    QCOMPARE(progress.toolTip(), u"Dovrel — "_s + text);
    QCOMPARE(progress.fraction(), fraction);
    progress.end(stage);
    QVERIFY(!progress.active());
    QVERIFY(progress.toolTip().isEmpty());
}

void TestClipProgress::smallClipsAreNotReported() {
    ClipProgress progress;
    QSignalSpy changed(&progress, &ClipProgress::changed);
    // Below largeClipBytes neither begin nor reporter activates anything or emits changed, and
    // reporter returns an empty callable; at exactly largeClipBytes it does.
    progress.begin(Stage::Sending, u"h"_s, ClipProgress::largeClipBytes - 1);
    QVERIFY(!progress.reporter(Stage::Sealing, u"h"_s, 64 * 1024));
    QVERIFY(!progress.active());
    QCOMPARE(changed.size(), 0);
    QVERIFY(progress.reporter(Stage::Sealing, u"h"_s, ClipProgress::largeClipBytes));
    QVERIFY(progress.active());
}

void TestClipProgress::workerReportsArriveUntilTheStageEnds() {
    ClipProgress progress;
    const qint64 total = 8'000'000;
    ClipProgress::Reporter report = progress.reporter(Stage::Sealing, u"h"_s, total);
    QVERIFY(report);
    QCOMPARE(progress.stage(), Stage::Sealing);
    QCOMPARE(progress.hash(), u"h"_s);

    QThread *const here = QThread::currentThread();
    // The assert proves the report comes from another thread; waitForFinished only ends the
    // worker, and delivery to this thread is awaited by QTRY_COMPARE.
    QtConcurrent::run([report, here] {
        Q_ASSERT(QThread::currentThread() != here);
        report(3'000'000);
    }).waitForFinished();
    QTRY_COMPARE(progress.done(), qint64(3'000'000));

    // Another stage has begun: what the first worker still says goes nowhere.
    ClipProgress::Reporter opening = progress.reporter(Stage::Opening, u"g"_s, total);
    // The replaced Sealing reporter's 7,000,000 is dropped, so only the Opening reporter's
    // 1,000,000 lands.
    QtConcurrent::run([report] { report(7'000'000); }).waitForFinished();
    QtConcurrent::run([opening] { opening(1'000'000); }).waitForFinished();
    QTRY_COMPARE(progress.done(), qint64(1'000'000));
    QCOMPARE(progress.stage(), Stage::Opening);

    progress.end(Stage::Opening, u"g"_s);
    QtConcurrent::run([opening] { opening(2'000'000); }).waitForFinished();
    // Waiting three poll intervals gives any late delivery time to arrive; after end, done must
    // stay 0.
    QTest::qWait(3 * int(ClipProgress::pollInterval.count()));
    QVERIFY(!progress.active());
    QCOMPARE(progress.done(), qint64(0));
}

void TestClipProgress::endingAnotherClipsStageChangesNothing() {
    ClipProgress progress;
    progress.begin(Stage::Sending, u"a"_s, 5'000'000);
    // Ending with the wrong hash or the wrong stage leaves progress running, while end with the
    // matching stage and no hash stops it.
    progress.end(Stage::Sending, u"b"_s);
    progress.end(Stage::Opening, u"a"_s);
    QCOMPARE(progress.stage(), Stage::Sending);
    progress.end(Stage::Sending);
    QVERIFY(!progress.active());
}

QTEST_GUILESS_MAIN(TestClipProgress)
#include "tst_clip_progress.moc"
