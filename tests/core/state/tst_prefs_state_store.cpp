#include "core/state/state_store.h"
#include "support/await.h"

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
        QCOMPARE(test::await(app.readLastAppliedHash()), std::optional(QStringLiteral("first")));
        test::await(app.writeLastAppliedHash(QStringLiteral("second")));
        QCOMPARE(test::await(service.readLastAppliedHash()),
                 std::optional(QStringLiteral("second")));

        QSettings raw(path, QSettings::IniFormat);
        QCOMPARE(raw.value(QStringLiteral("dovrel.lastAppliedHash")).toString(),
                 QStringLiteral("second"));
    }
};

QTEST_GUILESS_MAIN(TestPrefsStateStore)
#include "tst_prefs_state_store.moc"
