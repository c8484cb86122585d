/*
 * Tests how ThemeController loads the theme mode from preferences and stores it on set. The
 * CountingPreferences fake counts writes and can throw Error on each write. With controller
 * linked, it also records the controller's mode at every write, which shows whether set switches
 * before it stores. The load rows map stored strings to modes and show that load never writes.
 */
#include "app/theme_controller.h"
#include "core/models/errors.h"

#include <QSignalSpy>
#include <QTest>
#include <map>

using namespace dovrel;

namespace {

/// Preferences in memory that count writes and remember the controller's mode at the
/// moment of each write.
class CountingPreferences final : public Preferences {
public:
    // A missing key gives nullopt, so the "missing" row differs from "empty", which stores an
    // empty string.
    std::optional<QString> getString(const QString &key) override {
        const auto it = values.find(key);
        return it == values.end() ? std::nullopt : std::optional(it->second);
    }
    void setString(const QString &key, const QString &value) override {
        // Counted before the failure check, so a write that throws still counts.
        ++writes;
        // Only tests that link a controller record its mode here.
        if (controller) {
            modeAtWrite = controller->mode();
        }
        if (failWrites) {
            // Thrown before the value is kept, so values holds whatever it had before.
            throw Error(QStringLiteral("disk full"));
        }
        values[key] = value;
    }
    void remove(const QString &key) override { values.erase(key); }

    std::map<QString, QString> values;
    int writes = 0;
    bool failWrites = false;
    ThemeController *controller = nullptr;
    std::optional<ThemeController::Mode> modeAtWrite;
};

} // namespace

class TestThemeController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void load_data() {
        QTest::addColumn<std::optional<QString>>("stored");
        QTest::addColumn<ThemeController::Mode>("mode");
        QTest::addColumn<int>("changes");
        using M = ThemeController::Mode;
        QTest::newRow("light") << std::optional(QStringLiteral("light")) << M::Light << 1;
        QTest::newRow("dark") << std::optional(QStringLiteral("dark")) << M::Dark << 1;
        // Only Light and Dark count a change, because the controller is already in System before
        // load.
        QTest::newRow("system") << std::optional(QStringLiteral("system")) << M::System << 0;
        QTest::newRow("empty") << std::optional(QString()) << M::System << 0;
        QTest::newRow("missing") << std::optional<QString>() << M::System << 0;
        // Matching is case-sensitive: "Dark" is not recognised and falls back to System.
        QTest::newRow("other case") << std::optional(QStringLiteral("Dark")) << M::System << 0;
    }
    void load() {
        QFETCH(std::optional<QString>, stored);
        QFETCH(ThemeController::Mode, mode);
        QFETCH(int, changes);
        auto prefs = std::make_shared<CountingPreferences>();
        if (stored) {
            prefs->values[ThemeController::preferenceKey] = *stored;
        }
        ThemeController controller(prefs);
        QSignalSpy changed(&controller, &ThemeController::modeChanged);
        controller.load();
        QCOMPARE(controller.mode(), mode);
        QCOMPARE(changed.count(), changes);
        // load only reads, even for an empty or unrecognised value.
        QCOMPARE(prefs->writes, 0);
    }

    void setSwitchesThenStores() {
        auto prefs = std::make_shared<CountingPreferences>();
        ThemeController controller(prefs);
        // Linked after construction, so modeAtWrite captures the mode at the moment set writes.
        prefs->controller = &controller;
        QSignalSpy changed(&controller, &ThemeController::modeChanged);

        controller.set(ThemeController::Mode::Dark);
        QCOMPARE(changed.count(), 1);
        // Dark at the write shows the mode switched before it was stored.
        QCOMPARE(prefs->modeAtWrite, ThemeController::Mode::Dark);
        QCOMPARE(prefs->values[ThemeController::preferenceKey], QStringLiteral("dark"));

        // The mode already active: no signal, no write.
        controller.set(ThemeController::Mode::Dark);
        QCOMPARE(changed.count(), 1);
        // Still one write: the repeated Dark changed nothing.
        QCOMPARE(prefs->writes, 1);

        controller.set(ThemeController::Mode::System);
        QCOMPARE(prefs->values[ThemeController::preferenceKey], QStringLiteral("system"));

        // A reload of what was stored selects it again.
        ThemeController again(prefs);
        again.load();
        QCOMPARE(again.mode(), ThemeController::Mode::System);
    }

    void failedWriteKeepsTheNewMode() {
        auto prefs = std::make_shared<CountingPreferences>();
        prefs->failWrites = true;
        ThemeController controller(prefs);
        // The Error from the preferences write leaves set uncaught.
        QVERIFY_THROWS_EXCEPTION(Error, controller.set(ThemeController::Mode::Light));
        // The mode was switched before the write, so the failure does not roll it back.
        QCOMPARE(controller.mode(), ThemeController::Mode::Light);
    }
};

QTEST_GUILESS_MAIN(TestThemeController)
#include "tst_theme_controller.moc"
