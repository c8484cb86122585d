/*
 * Checks how CurrentTheme turns a ThemeController's mode and the desktop's dark flag into a
 * palette and a color scheme. Each test builds a controller over in-memory preferences, attaches
 * it to a CurrentTheme, and then changes one side. A change starts a QVariantAnimation child,
 * which the tests find and step by hand. The palette is expected to flip in one step at the
 * halfway point, while the scheme fades over the whole run.
 */
#include "app/current_theme.h"
#include "support/memory_preferences.h"

#include <QSignalSpy>
#include <QTest>
#include <map>

using namespace dovrel;

namespace {} // namespace

class TestCurrentTheme : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // With no controller attached, the desktop's dark flag is ignored and the light palette stays.
    void withoutAControllerItIsLight() {
        CurrentTheme ck;
        ck.setSystemDark(true);
        QVERIFY(ck.palette() == DovrelColors::light());
    }

    void startsInTheLoadedModeWithoutAnimating() {
        auto prefs = std::make_shared<test::MemoryPreferences>();
        prefs->values[ThemeController::preferenceKey] = QStringLiteral("dark");
        ThemeController controller(prefs);
        controller.load();
        CurrentTheme ck;
        // Attaching a controller after load() applies the stored mode at once, so the scheme
        // already has the dark background as its surface and there is no fade.
        ck.setThemeController(&controller);
        QVERIFY(ck.palette() == DovrelColors::dark());
        QCOMPARE(ck.scheme().surface, DovrelColors::dark().background());
    }

    void paletteSwitchesOnceWhileTheSchemeFades() {
        auto prefs = std::make_shared<test::MemoryPreferences>();
        ThemeController controller(prefs);
        controller.set(ThemeController::Mode::Light);
        CurrentTheme ck;
        ck.setThemeController(&controller);
        const ColorScheme from = ck.scheme();

        QSignalSpy paletteChanges(&ck, &CurrentTheme::paletteChanged);
        controller.set(ThemeController::Mode::Dark);
        // Drive the 200 ms change by hand instead of waiting for it.
        auto *animation = ck.findChild<QVariantAnimation *>();
        QVERIFY(animation);
        QCOMPARE(animation->duration(), CurrentTheme::switchDurationMs);
        // Pausing stops the animation's own timer, so setCurrentTime alone decides the progress
        // from here on.
        animation->pause();

        animation->setCurrentTime(99);
        QVERIFY(ck.palette() == DovrelColors::light());
        const ColorScheme before = ck.scheme();
        QVERIFY(before.primary != from.primary);
        QCOMPARE(paletteChanges.count(), 0);

        // 100 of 200 ms is t = 0.5, the first point at which the palette takes the new side; at 99
        // ms it still showed light.
        animation->setCurrentTime(100);
        QVERIFY(ck.palette() == DovrelColors::dark());
        QCOMPARE(paletteChanges.count(), 1);
        // The scheme is still between the two: it fades, the palette does not.
        const ColorScheme target = ColorScheme::fromSeed(DovrelColors::dark().accent(), true,
                                                         DovrelColors::dark().background());
        QVERIFY(ck.scheme().primary != target.primary);

        animation->setCurrentTime(200);
        QVERIFY(ck.scheme() == target);
        QCOMPARE(paletteChanges.count(), 1);
    }

    void systemModeFollowsTheDesktop() {
        auto prefs = std::make_shared<test::MemoryPreferences>();
        ThemeController controller(prefs);
        CurrentTheme ck;
        // A controller that was neither loaded nor set follows the desktop flag, and setting the
        // flag before attaching gives dark with no animation.
        ck.setSystemDark(true);
        ck.setThemeController(&controller);
        QVERIFY(ck.palette() == DovrelColors::dark());
        ck.setSystemDark(false);
        auto *animation = ck.findChild<QVariantAnimation *>();
        animation->pause();
        animation->setCurrentTime(200);
        QVERIFY(ck.palette() == DovrelColors::light());
        // An explicit Dark mode wins over the desktop's light flag; the same animation child found
        // above is reused for this change.
        controller.set(ThemeController::Mode::Dark);
        animation->pause();
        animation->setCurrentTime(200);
        QVERIFY(ck.palette() == DovrelColors::dark());
    }
};

QTEST_MAIN(TestCurrentTheme)
#include "tst_current_theme.moc"
