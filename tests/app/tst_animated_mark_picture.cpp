// The animated mark draws its own pose into its own image: at rest it is the still mark,
// the sway and blink move what is drawn, no pose leaves the item, and its clock runs
// only while it is asked to.
#include "app/animated_mark_picture.h"
#include "app/brand_mark.h"

#include <QImage>
#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>
#include <QTest>
#include <QWheelEvent>
#include <cmath>
#include <memory>

using namespace dovrel;

namespace {

const QString body = QStringLiteral("1f4b3f");
const QString eyeLine = QStringLiteral("000000");
const QString eyeFill = QStringLiteral("ffffff");

void colour(AnimatedMarkPicture &item, double size) {
    item.setMarkSize(size);
    item.setSize(QSizeF(item.implicitWidth(), item.implicitHeight()));
    item.setBodyHex(body);
    item.setEyeLineHex(eyeLine);
    item.setEyeFillHex(eyeFill);
}

/// What the item paints at clock value t, on transparent.
QImage drawn(AnimatedMarkPicture &item, double t) {
    item.setT(t);
    QImage image(item.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    item.paint(&painter);
    painter.end();
    return image;
}

/// Alpha-weighted centre of the rows [fromRow, toRow).
QPointF centre(const QImage &image, int fromRow, int toRow) {
    double sum = 0;
    QPointF weighted;
    for (int y = fromRow; y < toRow; ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const double alpha = qAlpha(image.pixel(x, y));
            sum += alpha;
            weighted += alpha * QPointF(x, y);
        }
    }
    return weighted / sum;
}

/// Opaque pixels of the eye line's colour: the eyes' rims and, when open, the pupils.
int darkPixels(const QImage &image) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            count += qAlpha(p) > 200 && qRed(p) < 60 && qGreen(p) < 60 && qBlue(p) < 60;
        }
    }
    return count;
}

} // namespace

class TestAnimatedMarkPicture : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // At rest the two layers make the same picture as the whole mark drawn at once, in
    // the middle of the item.
    void restIsTheStillMark() {
        AnimatedMarkPicture item;
        colour(item, 58);
        const QImage image = drawn(item, 0);

        QImage still(image.size(), QImage::Format_ARGB32_Premultiplied);
        still.fill(Qt::transparent);
        QSvgRenderer renderer(BrandMark().svg(body, eyeLine, eyeFill).toUtf8());
        QPainter painter(&still);
        painter.setRenderHint(QPainter::Antialiasing);
        const double reach = AnimatedMarkPicture::reach(58);
        renderer.render(&painter, QRectF(reach, reach, 58 * BrandMark::aspectRatio, 58));
        painter.end();

        int differing = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb a = image.pixel(x, y);
                const QRgb b = still.pixel(x, y);
                const int difference =
                    std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                              std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                differing += difference > 24;
            }
        }
        // Only the pupils' antialiased rims may differ, where they are blended twice.
        QVERIFY2(differing <= 12, qPrintable(QString::number(differing)));
        QCOMPARE(centre(image, 0, image.height()).x(), centre(still, 0, still.height()).x());
    }

    // The drawing follows the pose: it sinks or rises by the bob, and its top leans the
    // way of the tilt (clockwise for a positive tilt).
    void poseMovesTheDrawing_data() {
        QTest::addColumn<double>("t");
        QTest::newRow("lowest, leaning right") << 0.25;
        QTest::newRow("highest, leaning left") << 0.75;
        QTest::newRow("on the way down") << 0.1;
    }
    void poseMovesTheDrawing() {
        QFETCH(double, t);
        const double size = 58;
        AnimatedMarkPicture item;
        colour(item, size);
        const QImage rest = drawn(item, 0);
        const QImage posed = drawn(item, t);
        const MarkMotion motion = BrandMark::motion(t, size);

        const int rows = rest.height();
        const double sank = centre(posed, 0, rows).y() - centre(rest, 0, rows).y();
        QVERIFY2(std::abs(sank - motion.bob) < 0.5,
                 qPrintable(QStringLiteral("%1 against %2").arg(sank).arg(motion.bob)));
        // The top third of the mark, which the tilt moves most.
        const int top = int(AnimatedMarkPicture::reach(size));
        const double leaned =
            centre(posed, 0, top + int(size / 3)).x() - centre(rest, 0, top + int(size / 3)).x();
        const double expected = size * 0.85 * std::sin(motion.tilt);
        QVERIFY2(std::abs(leaned - expected) < 0.6,
                 qPrintable(QStringLiteral("%1 against %2").arg(leaned).arg(expected)));
    }

    // A blink closes the pupils and opens them again.
    void blinkClosesThePupils() {
        AnimatedMarkPicture item;
        colour(item, 58);
        const int open = darkPixels(drawn(item, 0.32 - 0.036));
        const int closed = darkPixels(drawn(item, 0.32));
        const int openAgain = darkPixels(drawn(item, 0.32 + 0.036));
        // The opaque core of each pupil is about 7 pixels at this size.
        QVERIFY2(closed < open - 10, qPrintable(QStringLiteral("%1, %2").arg(open).arg(closed)));
        QVERIFY2(openAgain > closed + 10,
                 qPrintable(QStringLiteral("%1, %2").arg(closed).arg(openAgain)));
    }

    // The item is large enough for every pose: nothing touches its edge.
    void everyPoseFitsTheItem_data() {
        QTest::addColumn<double>("size");
        QTest::newRow("header") << 40.0;
        QTest::newRow("empty history") << 58.0;
    }
    void everyPoseFitsTheItem() {
        QFETCH(double, size);
        AnimatedMarkPicture item;
        colour(item, size);
        for (int step = 0; step < 200; ++step) {
            const QImage image = drawn(item, step / 200.0);
            for (int x = 0; x < image.width(); ++x) {
                QCOMPARE(qAlpha(image.pixel(x, 0)), 0);
                QCOMPARE(qAlpha(image.pixel(x, image.height() - 1)), 0);
            }
            for (int y = 0; y < image.height(); ++y) {
                QCOMPARE(qAlpha(image.pixel(0, y)), 0);
                QCOMPARE(qAlpha(image.pixel(image.width() - 1, y)), 0);
            }
        }
    }

    // The clock moves only while the mark runs in a window that is exposed, and carries
    // on from where it stood.
    void clockRunsWhileRunningAndExposed() {
        QQuickWindow window;
        AnimatedMarkPicture item(window.contentItem());
        colour(item, 40);
        item.setRunning(true);
        QTest::qWait(200);
        QVERIFY(!item.ticking());
        QCOMPARE(item.t(), 0.0);

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(item.ticking());
        QTRY_VERIFY(item.t() > 0.05);

        // Stopped by the page, then by the window.
        const auto staysStill = [&] {
            const double stopped = item.t();
            QTest::qWait(300);
            return item.t() == stopped;
        };
        item.setRunning(false);
        QVERIFY(!item.ticking());
        QVERIFY(staysStill());
        item.setRunning(true);
        QVERIFY(item.ticking());
        window.hide();
        QTRY_VERIFY(!item.ticking());
        const double hidden = item.t();
        QVERIFY(staysStill());

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(item.t() > hidden + 0.02);
        // Soon after it ran again the clock is a little past where it stopped, not back
        // at the start of the cycle.
        QVERIFY(item.t() < hidden + 0.2);
    }

    // Left alone, a window's mark comes to rest on its upright pose once restAfterMs pass
    // without input; input to the window sets it moving again. (A shortened rest period
    // keeps the test quick; the clock is set just before an upright pose.)
    void restsWithoutInputAndWakesOnInput_data() {
        QTest::addColumn<QString>("input");
        QTest::newRow("mouse move") << QStringLiteral("move");
        QTest::newRow("mouse press") << QStringLiteral("press");
        QTest::newRow("wheel") << QStringLiteral("wheel");
        QTest::newRow("key") << QStringLiteral("key");
    }
    void restsWithoutInputAndWakesOnInput() {
        QFETCH(QString, input);
        QQuickWindow window;
        window.resize(200, 200);
        AnimatedMarkPicture item(window.contentItem());
        colour(item, 40);
        item.setRestAfterMs(100);
        item.setT(0.45);
        item.setRunning(true);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(item.ticking());
        QVERIFY(!item.resting());

        QTRY_VERIFY(item.resting());
        QVERIFY(!item.ticking());
        // Upright and eyes open: the still mark, not a pose caught mid-sway.
        QCOMPARE(item.t(), 0.5);

        item.setT(0.95);
        if (input == QStringLiteral("move")) {
            QTest::mouseMove(&window, QPoint(50, 60));
        } else if (input == QStringLiteral("press")) {
            QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(40, 40));
        } else if (input == QStringLiteral("wheel")) {
            QWheelEvent wheel(QPointF(30, 30), window.mapToGlobal(QPointF(30, 30)), {},
                              QPoint(0, 120), Qt::NoButton, {}, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(&window, &wheel);
        } else {
            QTest::keyClick(&window, Qt::Key_A);
        }
        QVERIFY(!item.resting());
        QVERIFY(item.ticking());
        QTRY_VERIFY(item.t() > 0.95 || item.t() < 0.5);
        // And it rests again after the next quiet spell, at the next upright pose.
        QTRY_VERIFY(item.resting());
        QCOMPARE(item.t(), 0.0);
    }

    // A mark at rest moves again when its window comes back on screen, or when the page
    // shows it again.
    void restingMarkWakesWhenShown() {
        QQuickWindow window;
        AnimatedMarkPicture item(window.contentItem());
        colour(item, 40);
        item.setRestAfterMs(100);
        item.setT(0.45);
        item.setRunning(true);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(item.resting());

        window.hide();
        QTRY_VERIFY(!window.isExposed());
        QVERIFY(!item.ticking());
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(!item.resting());
        QVERIFY(item.ticking());

        item.setT(0.45);
        QTRY_VERIFY(item.resting());
        item.setRunning(false);
        item.setRunning(true);
        QVERIFY(!item.resting());
        QVERIFY(item.ticking());
    }

    // Marks running together change in the same frames: one that starts later takes the
    // pose of the one already running, and from then on every tick moves both. A mark
    // that goes away while running leaves the other running.
    void marksRunTogether() {
        QQuickWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        AnimatedMarkPicture header(window.contentItem());
        colour(header, 40);
        header.setRunning(true);
        QTest::qWait(150);
        auto empty = std::make_unique<AnimatedMarkPicture>(window.contentItem());
        colour(*empty, 58);
        empty->setRunning(true);
        QCOMPARE(empty->t(), header.t());

        QList<double> headerPoses;
        QList<double> emptyPoses;
        connect(&header, &AnimatedMarkPicture::tChanged, this,
                [&] { headerPoses.append(header.t()); });
        connect(empty.get(), &AnimatedMarkPicture::tChanged, this,
                [&] { emptyPoses.append(empty->t()); });
        QTRY_VERIFY(headerPoses.size() >= 3);
        QCOMPARE(emptyPoses, headerPoses);

        empty.reset();
        const double before = header.t();
        QTRY_VERIFY(header.t() != before);
    }
};

QTEST_MAIN(TestAnimatedMarkPicture)
#include "tst_animated_mark_picture.moc"
