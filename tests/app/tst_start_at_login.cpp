/*
 * Tests StartAtLogin against an autostart entry file inside a temporary directory and an in-memory
 * preferences store. Each test builds a StartAtLogin over entry() and checks three things:
 * enabled() against whether the entry file exists, the enabledChanged and failed signals, and the
 * choice kept under choiceKey. All tests share the one _dir, so init removes the entry file first
 * and no test sees a file left by another.
 */
#include "../support/memory_preferences.h"
#include "app/start_at_login.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

class TestStartAtLogin : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;

    // Every test except aFailedChangeIsReported keeps its entry at autostart/dovrel.desktop under
    // _dir.
    QString entryPath() const { return _dir.filePath(QStringLiteral("autostart/dovrel.desktop")); }
    AutostartEntry entry() const { return {entryPath(), QStringLiteral("/usr/bin/dovrel")}; }

private Q_SLOTS:
    // Runs before each test function and each data row, so every StartAtLogin starts with no entry
    // file.
    void init() { QFile::remove(entryPath()); }

    // Pairing turns it on unless the user turned it off before; the user's own choice
    // holds across pairings.
    void afterPairing_data() {
        QTest::addColumn<QString>("choice");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("never chosen") << QString() << true;
        QTest::newRow("turned on") << QStringLiteral("on") << true;
        QTest::newRow("turned off") << QStringLiteral("off") << false;
    }
    void afterPairing() {
        QFETCH(QString, choice);
        QFETCH(bool, enabled);
        auto preferences = std::make_shared<test::MemoryPreferences>();
        // The empty choice is the never-chosen row: nothing is stored, so enableAfterPairing finds
        // no key.
        if (!choice.isEmpty()) {
            preferences->setString(StartAtLogin::choiceKey, choice);
        }
        StartAtLogin login(entry(), preferences);
        // No entry file exists yet, so the object starts disabled whatever choice is stored.
        QVERIFY(!login.enabled());
        login.enableAfterPairing();
        QCOMPARE(login.enabled(), enabled);
        QCOMPARE(QFile::exists(entryPath()), enabled);
    }

    void theUsersChoiceIsWrittenAndRemembered() {
        auto preferences = std::make_shared<test::MemoryPreferences>();
        StartAtLogin login(entry(), preferences);
        QSignalSpy changed(&login, &StartAtLogin::enabledChanged);
        login.setEnabled(true);
        QVERIFY(login.enabled());
        QVERIFY(QFile::exists(entryPath()));
        QCOMPARE(changed.size(), 1);
        login.setEnabled(false);
        QVERIFY(!login.enabled());
        QVERIFY(!QFile::exists(entryPath()));
        QCOMPARE(preferences->getString(StartAtLogin::choiceKey), QStringLiteral("off"));
        // The stored "off" wins over pairing, so the entry stays off.
        login.enableAfterPairing();
        QVERIFY(!login.enabled());
    }

    void followsTheDesktopsOwnChanges() {
        auto preferences = std::make_shared<test::MemoryPreferences>();
        StartAtLogin login(entry(), preferences);
        login.setEnabled(true);
        // Removing the file from outside stands for the desktop's own change; only refresh makes
        // the object notice it. The spy is made after setEnabled so it counts only the refresh.
        QFile::remove(entryPath());
        QSignalSpy changed(&login, &StartAtLogin::enabledChanged);
        login.refresh();
        QVERIFY(!login.enabled());
        QCOMPARE(changed.size(), 1);
    }

    // A switch that could not be changed says so and moves back.
    void aFailedChangeIsReported() {
        QTemporaryDir dir;
        // A plain file named autostart sits where the folder must go, so the entry file below it
        // cannot be created.
        QFile blocker(dir.filePath(QStringLiteral("autostart")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        auto preferences = std::make_shared<test::MemoryPreferences>();
        StartAtLogin login(AutostartEntry(dir.filePath(QStringLiteral("autostart/dovrel.desktop")),
                                          QStringLiteral("/usr/bin/dovrel")),
                           preferences);
        QSignalSpy failed(&login, &StartAtLogin::failed);
        QSignalSpy changed(&login, &StartAtLogin::enabledChanged);
        login.setEnabled(true);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), StartAtLogin::failedNotice);
        QVERIFY(!login.enabled());
        // The switch announces its move back with one enabledChanged even though enabled ends
        // false.
        QCOMPARE(changed.size(), 1);
        // The failed attempt leaves no choice stored.
        QVERIFY(!preferences->getString(StartAtLogin::choiceKey));
    }
};

QTEST_GUILESS_MAIN(TestStartAtLogin)
#include "tst_start_at_login.moc"
