/*
 * Tests how the device gets its identity: the generated id, which is made once and then kept, and
 * the device name. The name comes from the pretty host name, then the computer's host name, and
 * can be replaced by a name the user chose. The concurrency test runs this executable again as
 * eight child processes on one shared store. main tells the two roles apart by an environment
 * variable. Each child waits for a go file, then prints the id it got, so the parent can check
 * that every child agrees.
 */
#include "core/models/errors.h"
#include "platform/device_id.h"
#include "platform/device_name.h"
#include "support/await.h"
#include "support/memory_preferences.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <cstdio>
#include <memory>
#include <vector>

using namespace dovrel;

namespace {
// Holds the store path for a child. When it is set, main runs as a child and skips the test run.
constexpr char childIniVariable[] = "DOVREL_TEST_DEVICE_ID_INI";
// Holds the path of a file that does not exist yet. Creating it releases every waiting child at
// about the same moment.
constexpr char childGoVariable[] = "DOVREL_TEST_DEVICE_ID_GO";
} // namespace

class TestDeviceIdentity : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // A fresh store has no id. The first call makes one, "dev-" followed by six lowercase base-36
    // characters, and writes it to the store. Later calls, and a second SettingsPreferences opened
    // on the same file, must return that same id instead of making a new one.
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

    void programsStartingAtOnceShareOneId() {
        // Eight programs of one device (this test run again as a child process) find no id
        // and all need one at the same moment, as the application, the daemon and the CLI
        // may at login.
        QTemporaryDir dir;
        // The config subdirectory is never created here, so every child starts with neither the
        // file nor its folder.
        const QString ini = dir.filePath(QStringLiteral("config/prefs.ini"));
        const QString go = dir.filePath(QStringLiteral("go"));
        std::vector<std::unique_ptr<QProcess>> children;
        // All eight children are started and confirmed running before the go file exists, so they
        // all sit in the same wait loop.
        for (int i = 0; i < 8; ++i) {
            auto child = std::make_unique<QProcess>();
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QString::fromLatin1(childIniVariable), ini);
            environment.insert(QString::fromLatin1(childGoVariable), go);
            child->setProcessEnvironment(environment);
            // No arguments are passed; the environment alone sends the child into its child
            // branch.
            child->start(QCoreApplication::applicationFilePath(), {});
            QVERIFY(child->waitForStarted());
            children.push_back(std::move(child));
        }
        // An empty file is enough: the children only test whether it exists, polling every 200
        // microseconds.
        QFile start(go);
        QVERIFY(start.open(QIODevice::WriteOnly));
        start.close();
        QSet<QString> ids;
        for (const auto &child : children) {
            // The 20-second wait is longer than a child's 15-second deadline, so even a child that
            // missed the signal finishes and is counted.
            QVERIFY(child->waitForFinished(20000));
            QCOMPARE(child->exitCode(), 0);
            ids.insert(QString::fromLatin1(child->readAllStandardOutput()).trimmed());
        }
        // A set holding one entry means all eight printed the same id, and that id must also be
        // the one left in the store.
        QCOMPARE(ids.size(), 1);
        SettingsPreferences stored(ini);
        QCOMPARE(stored.getString(deviceIdKey), std::optional(*ids.cbegin()));
    }

    // mid(4) skips the "dev-" prefix. With 36 symbols, about 333 of each are expected in 12,000
    // characters. The id check allows up to ten duplicates among the 2,000 ids.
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

    // Each row feeds raw machine-info text to the parser. Double or single quotes are removed,
    // backslash escapes are resolved and the bytes are read as UTF-8. A missing or empty key gives
    // a null string.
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

    // A path that does not exist falls back to the host name, while a readable PRETTY_HOSTNAME
    // overrides it.
    void hostNameIsTheFallback() {
        QTemporaryDir dir;
        QCOMPARE(detail::deviceNameFrom(dir.filePath(QStringLiteral("missing"))),
                 QSysInfo::machineHostName());
        QFile info(dir.filePath(QStringLiteral("machine-info")));
        QVERIFY(info.open(QIODevice::WriteOnly));
        info.write("PRETTY_HOSTNAME=\"Kitchen Tablet\"\n");
        info.close();
        QCOMPARE(detail::deviceNameFrom(info.fileName()), QStringLiteral("Kitchen Tablet"));
    }

    // The chosen name, as typed (only the blanks around it go); none, the computer name.
    void chosenName_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("stored");
        // clang-format off
        QTest::newRow("as typed") << QStringLiteral("Ann's Laptop") << QStringLiteral("Ann's Laptop");
        QTest::newRow("upper case kept") << QStringLiteral("VM") << QStringLiteral("VM");
        QTest::newRow("lower case kept") << QStringLiteral("vm") << QStringLiteral("vm");
        QTest::newRow("blanks around dropped") << QStringLiteral(" \t Desk  PC \n") << QStringLiteral("Desk  PC");
        QTest::newRow("not Latin") << QStringLiteral(u"Jürgens Rechner 💻") << QStringLiteral(u"Jürgens Rechner 💻");
        // 255 characters is the longest name accepted; 256 is refused in unusableNamesAreRefused.
        QTest::newRow("255 characters") << QString(255, u'n') << QString(255, u'n');
        QTest::newRow("empty goes back") << QString() << QString();
        QTest::newRow("blanks go back") << QStringLiteral("   ") << QString();
        // clang-format on
    }
    void chosenName() {
        QFETCH(QString, typed);
        QFETCH(QString, stored);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("prefs.ini"));
        // A shared pointer is used because resolveDeviceName is handed the store itself, not a
        // reference to it.
        auto preferences = std::make_shared<SettingsPreferences>(file);
        QCOMPARE(deviceName(*preferences), computerName());
        // Setting "Before" first makes the empty and blank rows prove that a name is removed, not
        // merely never set. After removal the computer name is in force and the key is gone.
        setDeviceName(*preferences, QStringLiteral("Before"));

        const QString inForce = setDeviceName(*preferences, typed);
        const QString expected = stored.isEmpty() ? computerName() : stored;
        QCOMPARE(inForce, expected);
        QCOMPARE(preferences->getString(deviceNameKey),
                 stored.isEmpty() ? std::nullopt : std::optional(stored));
        QCOMPARE(test::await(resolveDeviceName(preferences)), expected);
        // Every program of the device reads the same store.
        preferences->flush();
        // The flush above writes the file first, so this separate instance reads what the other
        // programs of the device would read.
        SettingsPreferences other(file);
        QCOMPARE(deviceName(other), expected);
    }

    // Refused are: names over 255 characters, control characters anywhere (tab, newline, escape),
    // and the Unicode line separator.
    void unusableNamesAreRefused_data() {
        QTest::addColumn<QString>("typed");
        QTest::newRow("256 characters") << QString(256, u'n');
        QTest::newRow("line break") << QStringLiteral("Desk\nPC");
        QTest::newRow("tab inside") << QStringLiteral("Desk\tPC");
        QTest::newRow("escape") << QStringLiteral("Desk\x1b[31mPC");
        QTest::newRow("line separator") << QStringLiteral(u"Desk\u2028PC");
    }
    void unusableNamesAreRefused() {
        QFETCH(QString, typed);
        test::MemoryPreferences preferences;
        // The test expects a refused name to throw ArgumentError and to leave the previously
        // stored name in place.
        setDeviceName(preferences, QStringLiteral("Kept"));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, setDeviceName(preferences, typed));
        QCOMPARE(deviceName(preferences), QStringLiteral("Kept"));
    }
};

// Runs either as a concurrency child, when childIniVariable is set, or as the normal test runner.
int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    // As one of the programs of programsStartingAtOnceShareOneId: waits for the signal to
    // go, then prints the id it got.
    if (const QString ini = qEnvironmentVariable(childIniVariable); !ini.isEmpty()) {
        const QString go = qEnvironmentVariable(childGoVariable);
        // After 15 seconds without the go file, the child goes on anyway and reports an id, so it
        // never hangs.
        QDeadlineTimer deadline(15000);
        while (!QFile::exists(go) && !deadline.hasExpired()) {
            QThread::usleep(200);
        }
        SettingsPreferences preferences(ini);
        const QString id = deviceId(preferences);
        // The id is ASCII, so Latin-1 keeps it intact. No newline is written; the parent trims the
        // output anyway.
        std::fputs(id.toLatin1().constData(), stdout);
        return 0;
    }
    TestDeviceIdentity test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_device_identity.moc"
