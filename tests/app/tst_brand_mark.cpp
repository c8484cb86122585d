#include "app/brand_mark.h"

#include <QSvgRenderer>
#include <QTest>
#include <cmath>

using namespace dovrel;

class TestBrandMark : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void svgText() {
        const BrandMark mark;
        const QString svg =
            mark.svg(QStringLiteral("1f4b3f"), QStringLiteral("1e1c15"), QStringLiteral("ffffff"));
        QCOMPARE(
            svg,
            QStringLiteral(
                R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 60 84">)"
                R"(<path d="M18,24 V58 A12,12 0 0 0 42,58 V18 A8,8 0 0 0 26,18 V56 A4,4 0 0 0 34,56 V26" )"
                R"(fill="none" stroke="#1f4b3f" stroke-width="7" stroke-linecap="round"/>)"
                R"(<circle cx="24" cy="8" r="6.5" fill="#ffffff" stroke="#1e1c15" stroke-width="2"/>)"
                R"(<circle cx="38" cy="8" r="6.5" fill="#ffffff" stroke="#1e1c15" stroke-width="2"/>)"
                R"(<circle cx="25.5" cy="9" r="3" fill="#1e1c15"/>)"
                R"(<circle cx="39.5" cy="9" r="3" fill="#1e1c15"/>)"
                R"(</svg>)"));
        // The two layers of the animated mark together hold the same five elements.
        const QString base = mark.baseSvg(QStringLiteral("1f4b3f"), QStringLiteral("1e1c15"),
                                          QStringLiteral("ffffff"));
        QCOMPARE(base.count(QStringLiteral("<circle")), 2);
        QCOMPARE(mark.pupilsSvg(QStringLiteral("1e1c15")).count(QStringLiteral("<circle")), 2);
        for (const QString &text : {svg, base, mark.pupilsSvg(QStringLiteral("1e1c15"))}) {
            QSvgRenderer renderer(text.toUtf8());
            QVERIFY(renderer.isValid());
            QCOMPARE(renderer.viewBoxF(), QRectF(0, 0, 60, 84));
        }
    }

    void motion_data() {
        QTest::addColumn<double>("t");
        QTest::addColumn<double>("pupilScale");
        QTest::addColumn<double>("tilt");
        QTest::addColumn<double>("bob");
        const double size = 40;
        // clang-format off
        QTest::newRow("rest") << 0.0 << 1.0 << 0.0 << 0.0;
        QTest::newRow("lowest, tilted") << 0.25 << 1.0 << 0.05 << 0.055 * size;
        QTest::newRow("first blink closed") << 0.32 << 0.0 << 0.05 * std::sin(2 * M_PI * 0.32)
                                            << 0.055 * size * std::sin(2 * M_PI * 0.32);
        QTest::newRow("first blink half open") << 0.32 + 0.0175 << 0.5
                                               << 0.05 * std::sin(2 * M_PI * 0.3375)
                                               << 0.055 * size * std::sin(2 * M_PI * 0.3375);
        QTest::newRow("blink edge is open") << 0.32 - 0.035 << 1.0
                                            << 0.05 * std::sin(2 * M_PI * 0.285)
                                            << 0.055 * size * std::sin(2 * M_PI * 0.285);
        QTest::newRow("highest, other way, blink closing") << 0.75 << 0.03 / 0.035 << -0.05 << -0.055 * size;
        QTest::newRow("second blink closed") << 0.78 << 0.0 << 0.05 * std::sin(2 * M_PI * 0.78)
                                             << 0.055 * size * std::sin(2 * M_PI * 0.78);
        // clang-format on
    }
    void motion() {
        QFETCH(double, t);
        QFETCH(double, pupilScale);
        QFETCH(double, tilt);
        QFETCH(double, bob);
        const MarkMotion m = BrandMark::motion(t, 40);
        QVERIFY2(std::abs(m.pupilScale - pupilScale) < 1e-9,
                 qPrintable(QString::number(m.pupilScale)));
        QVERIFY(std::abs(m.tilt - tilt) < 1e-9);
        QVERIFY(std::abs(m.bob - bob) < 1e-9);
    }

    // Stepping the clock as the mark does, from several starting points and for both
    // sizes shown: no blink is stepped over, each is drawn in several frames and ends
    // fully open, and a step outside a blink moves no point of the mark by half a pixel.
    void ticksShowTheMotion_data() {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("size");
        for (const double size : {40.0, 58.0}) {
            const QByteArray name = QByteArray::number(size) + " px, ";
            QTest::newRow(name + "cycle start") << 0.0 << size;
            QTest::newRow(name + "just before the first blink") << 0.32 - 0.036 << size;
            QTest::newRow(name + "inside the second blink") << 0.77 << size;
            QTest::newRow(name + "at the end of the cycle") << 0.999 << size;
        }
    }
    void ticksShowTheMotion() {
        QFETCH(double, start);
        QFETCH(double, size);
        int firstBlinkFrames = 0;
        int secondBlinkFrames = 0;
        int openAfterBlink = 0;
        double t = start;
        MarkMotion last = BrandMark::motion(t, size);
        while (t < start + 2) {
            const int step = BrandMark::tickMs(std::fmod(t, 1.0), size);
            QVERIFY(step >= 1 && step <= BrandMark::slowestTickMs);
            t += double(step) / BrandMark::cycleDurationMs;
            const double phase = std::fmod(t, 1.0);
            const MarkMotion now = BrandMark::motion(phase, size);
            if (now.pupilScale < 1 && t > 1) {
                ++(phase < 0.55 ? firstBlinkFrames : secondBlinkFrames);
            }
            if (last.pupilScale < 1 && now.pupilScale == 1) {
                ++openAfterBlink;
            }
            if (last.pupilScale == 1 && now.pupilScale == 1) {
                QVERIFY2(std::abs(now.bob - last.bob) < 0.5, qPrintable(QString::number(phase)));
                QVERIFY2(size * std::abs(now.tilt - last.tilt) < 0.5,
                         qPrintable(QString::number(phase)));
            }
            last = now;
        }
        QVERIFY2(firstBlinkFrames >= 8, qPrintable(QString::number(firstBlinkFrames)));
        QVERIFY2(secondBlinkFrames >= 8, qPrintable(QString::number(secondBlinkFrames)));
        QVERIFY(openAfterBlink >= 3);
    }
};

QTEST_GUILESS_MAIN(TestBrandMark)
#include "tst_brand_mark.moc"
