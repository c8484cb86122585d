/*
 * Pins DovrelColors and the Ct text styles to fixed values: hex formatting, the two palettes, how
 * lerp picks between them, and the packaged fonts behind each style. lerp returns a whole palette
 * rather than a blend of colors, so it is checked by which side it lands on. The font test loads
 * the packaged families first and then compares each style's family, weight, spacing, size and
 * line height.
 */
#include "app/dovrel_colors.h"
#include "app/text_styles.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QTest>

using namespace dovrel;

class TestDovrelColors : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void hex_data() {
        QTest::addColumn<QRgb>("argb");
        QTest::addColumn<QString>("expected");
        // hex() gives six lowercase RGB digits: alpha is dropped and zero padding is kept, so
        // 0xFF00000A becomes "00000a".
        QTest::newRow("white") << QRgb(0xFFFFFFFF) << QStringLiteral("ffffff");
        QTest::newRow("ink") << QRgb(0xFF1E1C15) << QStringLiteral("1e1c15");
        QTest::newRow("alpha is dropped") << QRgb(0x801E1C15) << QStringLiteral("1e1c15");
        QTest::newRow("leading zeros kept") << QRgb(0xFF00000A) << QStringLiteral("00000a");
        QTest::newRow("transparent black") << QRgb(0x00000000) << QStringLiteral("000000");
    }
    void hex() {
        QFETCH(QRgb, argb);
        QFETCH(QString, expected);
        QCOMPARE(DovrelColors::hex(QColor::fromRgba(argb)), expected);
    }

    void palettes() {
        const DovrelColors &light = DovrelColors::light();
        const DovrelColors &dark = DovrelColors::dark();
        QVERIFY(!light.isDark());
        QVERIFY(dark.isDark());
        QCOMPARE(light.background().rgba(), 0xFFF4F1EAu);
        QCOMPARE(dark.accent().rgba(), 0xFF8FBCA6u);
        // In the dark palette, cards and dialogs share one surface color.
        QCOMPARE(dark.surface(), dark.dialogSurface());
        QCOMPARE(DovrelColors::onAccent(), light.background());
        // Muted text always stands out more from the page than faint text.
        for (const DovrelColors *p : {&light, &dark}) {
            // Lightness is measured as a distance from the page, since light text on a dark page
            // and dark text on a light page lie on opposite sides of it.
            const int bg = p->background().lightness();
            QVERIFY(std::abs(p->textMuted().lightness() - bg) >
                    std::abs(p->textFaint().lightness() - bg));
        }
        // With no palette chosen the light one is used.
        QVERIFY(DovrelColors() == light);
    }

    void lerpSwitchesAtHalfway_data() {
        QTest::addColumn<double>("t");
        QTest::addColumn<bool>("dark");
        QTest::newRow("start") << 0.0 << false;
        QTest::newRow("just before half") << 0.4999 << false;
        // The choice flips at t >= 0.5: 0.4999 still gives light and 0.5 gives dark, which is the
        // halfway palette switch seen during a theme change.
        QTest::newRow("half") << 0.5 << true;
        QTest::newRow("end") << 1.0 << true;
    }
    void lerpSwitchesAtHalfway() {
        QFETCH(double, t);
        QFETCH(bool, dark);
        const DovrelColors &shown =
            DovrelColors::lerp(DovrelColors::light(), &DovrelColors::dark(), t);
        QCOMPARE(shown.isDark(), dark);
        // Without a palette on the other side the current one stays throughout.
        QVERIFY(DovrelColors::lerp(DovrelColors::light(), nullptr, t) == DovrelColors::light());
    }

    void packagedFontsAndStyles() {
        // loadFonts() registers the packaged families with QFontDatabase, and the checks below
        // need them to be present.
        QVERIFY(Ct::loadFonts());
        const QStringList families = QFontDatabase::families();
        for (const QString &family : {Ct::sansFamily, Ct::serifFamily, Ct::monoFamily}) {
            QVERIFY2(families.contains(family), qPrintable(family));
        }
        const TextStyle title = Ct::title(20);
        QCOMPARE(title.font.family(), Ct::serifFamily);
        QCOMPARE(title.font.weight(), QFont::Medium);
        // Letter spacing is held in 1/64 px steps.
        QVERIFY(std::abs(title.font.letterSpacing() + 0.2) <= 1.0 / 64);
        QCOMPARE(title.color.rgba(), 0xFF1E1C15u);
        const TextStyle label = Ct::sectionLabel();
        QCOMPARE(label.font.family(), Ct::sansFamily);
        QCOMPARE(label.font.weight(), QFont::DemiBold);
        // Sizes are kept in points at 0.75 pt per pixel, so a 10.5 px label is stored as 7.875 pt.
        QCOMPARE(label.font.pointSizeF() / 0.75, 10.5);
        const TextStyle mono = Ct::mono(Qt::red, 13, 500);
        QCOMPARE(mono.font.family(), Ct::monoFamily);
        // The numeric weight 500 maps to QFont::Medium.
        QCOMPARE(mono.font.weight(), QFont::Medium);
        QCOMPARE(mono.lineHeight, 1.35);
        // Body text gets a 1.4 line height when none is given.
        QCOMPARE(Ct::body(Qt::red, 14).lineHeight, 1.4);
        // The packaged fonts are the ones that match, not a fallback.
        const QFontInfo info(Ct::body(Qt::red, 14, 1.4, 600).font);
        QCOMPARE(info.family(), Ct::sansFamily);
    }
};

QTEST_MAIN(TestDovrelColors)
#include "tst_dovrel_colors.moc"
