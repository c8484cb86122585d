#include "app/sync_mode_setting.h"
#include "support/memory_preferences.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using namespace Qt::StringLiterals;

class TestSyncModeSetting : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void wordsOfEachMode_data() {
        QTest::addColumn<SyncModeSetting::Mode>("mode");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("toolTip");
        QTest::addColumn<QString>("pauseEntry");
        // clang-format off
        QTest::newRow("send and receive") << SyncModeSetting::SendReceive << u"send-receive"_qs
            << u"Synced"_qs << u"Dovrel — clipboard sync"_qs << u"Pause syncing"_qs;
        QTest::newRow("only send") << SyncModeSetting::Send << u"send"_qs
            << u"Only sending"_qs << u"Dovrel — Only sending"_qs << u"Pause syncing"_qs;
        QTest::newRow("only receive") << SyncModeSetting::Receive << u"receive"_qs
            << u"Only receiving"_qs << u"Dovrel — Only receiving"_qs << u"Pause syncing"_qs;
        QTest::newRow("paused") << SyncModeSetting::Paused << u"paused"_qs
            << u"Paused"_qs << u"Dovrel — Paused"_qs << u"Resume syncing"_qs;
        // clang-format on
    }

    // What the settings choose is what the engine and the CLI read, and the words the
    // header, the tooltip and the tray entry show follow it.
    void wordsOfEachMode() {
        QFETCH(SyncModeSetting::Mode, mode);
        QFETCH(QString, stored);
        QFETCH(QString, status);
        QFETCH(QString, toolTip);
        QFETCH(QString, pauseEntry);
        auto preferences = std::make_shared<test::MemoryPreferences>();
        SyncModeSetting setting(preferences);
        QCOMPARE(setting.mode(), SyncModeSetting::SendReceive);
        setting.set(mode);
        QCOMPARE(preferences->values[syncmode::preferenceKey], stored);
        QCOMPARE(setting.mode(), mode);
        QCOMPARE(setting.status(), status);
        QCOMPARE(setting.toolTip(), toolTip);
        QCOMPARE(setting.pauseEntry(), pauseEntry);
        QVERIFY(!setting.description().isEmpty());
        // Made again over the same store, as at the next start.
        QCOMPARE(SyncModeSetting(preferences).mode(), mode);
    }

    // The tray entry pauses from every mode and resumes both ways, as `dovrel-cli resume`.
    void pauseEntryToggles() {
        auto preferences = std::make_shared<test::MemoryPreferences>();
        SyncModeSetting setting(preferences);
        setting.set(SyncModeSetting::Receive);
        QSignalSpy changed(&setting, &SyncModeSetting::changed);
        setting.togglePause();
        QCOMPARE(setting.mode(), SyncModeSetting::Paused);
        setting.togglePause();
        QCOMPARE(setting.mode(), SyncModeSetting::SendReceive);
        QCOMPARE(changed.count(), 2);
        // A number that names no mode (from QML) stores nothing.
        setting.set(SyncModeSetting::Mode(7));
        QCOMPARE(setting.mode(), SyncModeSetting::SendReceive);
        QCOMPARE(preferences->values[syncmode::preferenceKey], u"send-receive"_qs);
    }

    // Another process (the CLI) writes the settings file while the program runs: each of
    // its writes replaces the file, and every one of them is followed, not only the first.
    void followsAnotherProcess() {
        QTemporaryDir dir;
        const QString file = dir.filePath(u"config/Dovrel/Dovrel.conf"_qs);
        auto ours = std::make_shared<SettingsPreferences>(file);
        SyncModeSetting setting(ours, file);
        QSignalSpy changed(&setting, &SyncModeSetting::changed);
        const auto otherProcessSets = [&](SyncMode mode) {
            SettingsPreferences other(file);
            syncmode::write(other, mode);
            other.flush();
        };
        otherProcessSets(SyncMode::Paused);
        QTRY_COMPARE(setting.mode(), SyncModeSetting::Paused);
        otherProcessSets(SyncMode::Send);
        QTRY_COMPARE(setting.mode(), SyncModeSetting::Send);
        otherProcessSets(SyncMode::SendReceive);
        QTRY_COMPARE(setting.mode(), SyncModeSetting::SendReceive);
        QCOMPARE(changed.count(), 3);
    }
};

QTEST_GUILESS_MAIN(TestSyncModeSetting)
#include "tst_sync_mode_setting.moc"
