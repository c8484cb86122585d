/*
 * Tests AutostartEntry against real files in temporary folders. An entry is built from a
 * desktop-entry path and a program path: setEnabled(true) writes a desktop entry that starts the
 * program with --hidden, setEnabled(false) removes the file, and isEnabled reads the file back.
 * entryText is checked on its own for how unusual program paths are quoted and escaped. isEnabled
 * is also given hand-written files, as the desktop's startup tools would leave them, and a folder
 * that cannot be made.
 */
#include "platform/autostart_entry.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

class TestAutostartEntry : public QObject {
    Q_OBJECT

    static QByteArray read(const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Fails the calling test through QVERIFY when the file cannot be opened for writing.
    static void write(const QString &path, const QByteArray &text) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

private Q_SLOTS:
    void writesAnEntryThatStartsTheProgramHidden() {
        QTemporaryDir dir;
        // The autostart directory need not exist yet.
        const QString path = dir.filePath(QStringLiteral("config/autostart/dovrel.desktop"));
        const AutostartEntry entry(path, QStringLiteral("/usr/bin/dovrel"));
        QVERIFY(!entry.isEnabled());
        QVERIFY(entry.setEnabled(true));
        QVERIFY(entry.isEnabled());
        const QByteArray text = read(path);
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        QVERIFY(text.contains("\nType=Application\n"));
        // This program path needs no quoting, so it stands bare before --hidden.
        QVERIFY(text.contains("\nExec=/usr/bin/dovrel --hidden\n"));

        // Turning the entry off removes the file rather than writing a disabled entry.
        QVERIFY(entry.setEnabled(false));
        QVERIFY(!QFile::exists(path));
        QVERIFY(!entry.isEnabled());
        // Removing what is not there is no failure.
        QVERIFY(entry.setEnabled(false));
    }

    // The program's path as the entry's Exec value: quoted, escaped for the desktop entry
    // format, never able to add a line or a field code.
    void execOfAnUnusualPath_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("exec");
        // clang-format off
        QTest::newRow("blank") << QStringLiteral("/opt/My Apps/dovrel")
                               << QByteArray(R"(Exec="/opt/My Apps/dovrel" --hidden)");
        // Inside the quotes, a quote and a dollar sign each get a backslash. That backslash is
        // then doubled by the entry's string escaping, so the file holds two.
        QTest::newRow("quote and dollar") << QStringLiteral(R"(/opt/a"b$c/dovrel)")
                               << QByteArray(R"(Exec="/opt/a\\"b\\$c/dovrel" --hidden)");
        // One backslash becomes four: it is doubled for the quoted argument and doubled again for
        // the string.
        QTest::newRow("backslash") << QStringLiteral(R"(/opt/a\b/dovrel)")
                               << QByteArray(R"(Exec="/opt/a\\\\b/dovrel" --hidden)");
        // A percent sign is doubled so it is not read as a field code such as %f.
        QTest::newRow("percent") << QStringLiteral("/opt/100%/dovrel")
                               << QByteArray(R"(Exec="/opt/100%%/dovrel" --hidden)");
        // The line break is dropped, so "Hidden=true" stays part of the path and never becomes a
        // key of its own.
        QTest::newRow("line break") << QStringLiteral("/opt/a\nHidden=true/dovrel")
                               << QByteArray(R"(Exec="/opt/aHidden=true/dovrel" --hidden)");
        // clang-format on
    }
    void execOfAnUnusualPath() {
        QFETCH(QString, program);
        QFETCH(QByteArray, exec);
        const QList<QByteArray> lines = AutostartEntry::entryText(program).split('\n');
        QVERIFY2(lines.contains(exec), AutostartEntry::entryText(program).constData());
        // No line may be exactly Hidden=true, which would turn the entry off.
        QCOMPARE(lines.count(QByteArrayLiteral("Hidden=true")), 0);
    }

    // The desktop's own startup tools turn an entry off without removing it.
    void anEntryTurnedOffByTheDesktop_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("enabled");
        // clang-format off
        QTest::newRow("plain") << QByteArray("[Desktop Entry]\nExec=dovrel --hidden\n") << true;
        QTest::newRow("hidden") << QByteArray("[Desktop Entry]\nExec=dovrel\nHidden=true\n") << false;
        // GNOME's own key set to false counts as off.
        QTest::newRow("gnome off") << QByteArray("[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n") << false;
        // Hidden=true under another group does not affect the [Desktop Entry] group.
        QTest::newRow("other group") << QByteArray("[Desktop Entry]\nExec=dovrel\n[Desktop Action x]\nHidden=true\n") << true;
        // clang-format on
    }
    void anEntryTurnedOffByTheDesktop() {
        QFETCH(QByteArray, text);
        QFETCH(bool, enabled);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dovrel.desktop"));
        write(path, text);
        QCOMPARE(AutostartEntry(path, QStringLiteral("/usr/bin/dovrel")).isEnabled(), enabled);
    }

    void aFailedWriteSaysSo() {
        QTemporaryDir dir;
        // A file where the autostart directory should be.
        write(dir.filePath(QStringLiteral("autostart")), "x");
        // A regular file named autostart stands where the folder must go, so the folder cannot be
        // made.
        const AutostartEntry entry(dir.filePath(QStringLiteral("autostart/dovrel.desktop")),
                                   QStringLiteral("/usr/bin/dovrel"));
        // The failure comes back as false, and nothing is left that reads as enabled.
        QVERIFY(!entry.setEnabled(true));
        QVERIFY(!entry.isEnabled());
    }
};

QTEST_GUILESS_MAIN(TestAutostartEntry)
#include "tst_autostart_entry.moc"
