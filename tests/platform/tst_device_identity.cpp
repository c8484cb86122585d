#include "platform/device_id.h"
#include "platform/device_name.h"
#include "support/await.h"

#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

class TestDeviceIdentity : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void idIsMadeOnceAndKept() {
        QTemporaryDir dir;
        SettingsPreferences preferences(dir.filePath(QStringLiteral("prefs.ini")));
        QCOMPARE(preferences.getString(deviceIdKey), std::nullopt);

        const QString id = deviceId(preferences);
        QVERIFY2(QRegularExpression(QStringLiteral("^dev-[0-9a-z]{6}$")).match(id).hasMatch(),
                 qPrintable(id));
        QCOMPARE(preferences.getString(deviceIdKey), std::optional(id));
        QCOMPARE(deviceId(preferences), id);

        // Another process reading the same store sees the same id.
        SettingsPreferences again(dir.filePath(QStringLiteral("prefs.ini")));
        QCOMPARE(deviceId(again), id);
    }

    void idsUseEveryDigit() {
        // 2,000 ids give 12,000 digits: each of the 36 appears, and ids do not repeat.
        QSet<QChar> digits;
        QSet<QString> ids;
        for (int i = 0; i < 2000; ++i) {
            const QString id = makeDeviceId();
            ids.insert(id);
            for (const QChar c : QStringView(id).mid(4)) {
                digits.insert(c);
            }
        }
        QCOMPARE(digits.size(), 36);
        QVERIFY(ids.size() > 1990);
    }

    void prettyHostname_data() {
        QTest::addColumn<QByteArray>("machineInfo");
        QTest::addColumn<QString>("name");
        // clang-format off
        QTest::newRow("double quotes") << QByteArray("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ann's Laptop\"\n") << QStringLiteral("Ann's Laptop");
        QTest::newRow("single quotes") << QByteArray("PRETTY_HOSTNAME='Work PC'") << QStringLiteral("Work PC");
        QTest::newRow("unquoted") << QByteArray("PRETTY_HOSTNAME=studio\n") << QStringLiteral("studio");
        QTest::newRow("escaped quote") << QByteArray("PRETTY_HOSTNAME=\"The \\\"Box\\\"\"") << QStringLiteral("The \"Box\"");
        QTest::newRow("UTF-8") << QByteArray("PRETTY_HOSTNAME=\"J\xc3\xbcrgen\"") << QStringLiteral(u"Jürgen");
        QTest::newRow("not set") << QByteArray("CHASSIS=desktop\n") << QString();
        QTest::newRow("empty") << QByteArray("PRETTY_HOSTNAME=\n") << QString();
        // clang-format on
    }

    void prettyHostname() {
        QFETCH(QByteArray, machineInfo);
        QFETCH(QString, name);
        QCOMPARE(detail::prettyHostnameFrom(machineInfo), name);
    }

    void hostNameIsTheFallback() {
        QTemporaryDir dir;
        QCOMPARE(detail::deviceNameFrom(dir.filePath(QStringLiteral("missing"))),
                 QSysInfo::machineHostName());
        QFile info(dir.filePath(QStringLiteral("machine-info")));
        QVERIFY(info.open(QIODevice::WriteOnly));
        info.write("PRETTY_HOSTNAME=\"Kitchen Tablet\"\n");
        info.close();
        QCOMPARE(detail::deviceNameFrom(info.fileName()), QStringLiteral("Kitchen Tablet"));
        QVERIFY(!test::await(resolveDeviceName()).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDeviceIdentity)
#include "tst_device_identity.moc"
