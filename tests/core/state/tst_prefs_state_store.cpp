#include "core/state/state_store.h"
#include "support/await.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

class TestPrefsStateStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void everyReadSeesTheOtherWriter() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Dovrel.conf"));
        // Two stores over one file stand for the application and the background service.
        PrefsStateStore app(std::make_shared<SettingsPreferences>(path));
        PrefsStateStore service(std::make_shared<SettingsPreferences>(path));

        QCOMPARE(test::await(app.readLastAppliedHash()), std::nullopt);
        test::await(service.writeLastAppliedHash(QStringLiteral("first")));
        // The writer sees its own write at once; the file has it after the step.
        QCOMPARE(test::await(service.readLastAppliedHash()),
                 std::optional(QStringLiteral("first")));
        QCoreApplication::processEvents();
        QCOMPARE(test::await(app.readLastAppliedHash()), std::optional(QStringLiteral("first")));
        test::await(app.writeLastAppliedHash(QStringLiteral("second")));
        QCoreApplication::processEvents();
        QCOMPARE(test::await(service.readLastAppliedHash()),
                 std::optional(QStringLiteral("second")));

        // A write still waiting when the store goes is not lost.
        {
            SettingsPreferences last(path);
            last.setString(QStringLiteral("dovrel.deviceId"), QStringLiteral("dev-abcdef"));
        }
        QSettings raw(path, QSettings::IniFormat);
        QCOMPARE(raw.value(QStringLiteral("dovrel.deviceId")).toString(),
                 QStringLiteral("dev-abcdef"));
        QCOMPARE(raw.value(QStringLiteral("dovrel.lastAppliedHash")).toString(),
                 QStringLiteral("second"));
    }
};

QTEST_GUILESS_MAIN(TestPrefsStateStore)
#include "tst_prefs_state_store.moc"
