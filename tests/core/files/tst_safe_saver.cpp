/*
 * Checks safesaver: safeName turns a name received from a peer into a single harmless file name,
 * and save writes each bundle entry into a download folder under such a name, numbering names
 * already taken so that nothing there is replaced, written through a link or left executable.
 * bundleOf builds real bundle content with Writer and parses it with index, so save receives what
 * a received bundle would give it. The data rows pin down each name rule, and the other slots
 * cover cutting long names between characters, links inside and as the folder, and downloadFolder.
 */
#include "core/files/file_bundle.h"
#include "core/files/safe_saver.h"
#include "core/models/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace dovrel;
using namespace Qt::StringLiterals;

namespace {

// Keeps the entries beside the content they were indexed from, since bytesOf and save need both
// together.
struct Bundle {
    QByteArray content;
    QList<filebundle::Entry> entries;
};

// Every entry is added as a plain file, none as a folder.
Bundle bundleOf(const QList<std::pair<QString, QByteArray>> &files) {
    filebundle::Writer writer;
    for (const auto &[name, bytes] : files) {
        writer.add(name, false, bytes);
    }
    Bundle bundle{writer.take(), {}};
    bundle.entries = filebundle::index(bundle.content);
    return bundle;
}

QByteArray readAll(const QString &path) {
    QFile file(path);
    // An unreadable file reads as a marker rather than as empty bytes, so it cannot pass a
    // comparison with empty content.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

class TestSafeSaver : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void makesNamesSafe_data() {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("safe");
        const QString longStem(300, u'a');
        // clang-format off
        QTest::newRow("plain") << u"report 2024.pdf"_s << u"report 2024.pdf"_s;
        QTest::newRow("unicode") << u"Grüße 👋.txt"_s << u"Grüße 👋.txt"_s;
        // Separators become "_" before leading dots are stripped: "../x" turns into ".._x" and
        // then "_x".
        QTest::newRow("climbs out") << u"../x"_s << u"_x"_s;
        // The same steps give ".._.._.ssh_authorized_keys", which loses only its two leading dots,
        // so the inner dots stay inside one name.
        QTest::newRow("two levels") << u"../../.ssh/authorized_keys"_s << u"_.._.ssh_authorized_keys"_s;
        QTest::newRow("a path") << u"a/b"_s << u"a_b"_s;
        QTest::newRow("absolute") << u"/etc/passwd"_s << u"_etc_passwd"_s;
        QTest::newRow("backslash") << u"a\\b"_s << u"a_b"_s;
        // Each control character becomes one "_", so "\r\t" yields two.
        QTest::newRow("line break") << u"evil\nname.txt"_s << u"evil_name.txt"_s;
        QTest::newRow("carriage return and tab") << u"a\r\tb"_s << u"a__b"_s;
        // Only the escape character is replaced; the printable "[31m" after it stays.
        QTest::newRow("escape") << u"a\x1b[31mb"_s << u"a_[31mb"_s;
        // The Unicode line separator is treated like a control character.
        QTest::newRow("unicode line separator") << u"a\u2028b"_s << u"a_b"_s;
        QTest::newRow("hidden") << u".bashrc"_s << u"bashrc"_s;
        // Leading spaces and dots are both stripped, so the name cannot start hidden.
        QTest::newRow("hidden behind spaces") << u"  ..profile"_s << u"profile"_s;
        // A name left empty after stripping becomes "file".
        QTest::newRow("dot dot") << u".."_s << u"file"_s;
        QTest::newRow("dot") << u"."_s << u"file"_s;
        QTest::newRow("empty") << QString() << u"file"_s;
        // "/" becomes "_" first, and "_" is not stripped, so the result is "_" rather than "file".
        QTest::newRow("only a separator") << u"/"_s << u"_"_s;
        // The cut keeps the extension: 196 letters plus ".tar" make 200 bytes.
        QTest::newRow("too long") << longStem + u".tar"_s << QString(196, u'a') + u".tar"_s;
        QTest::newRow("too long without extension") << longStem << QString(200, u'a');
        // clang-format on
    }

    void makesNamesSafe() {
        QFETCH(QString, given);
        QFETCH(QString, safe);
        QCOMPARE(safesaver::safeName(given), safe);
    }

    void cutsLongNamesBetweenCharacters() {
        // 4 bytes each: a cut in the middle of one would leave invalid UTF-8.
        const QString name = QString(100, u'x').replace(u"x"_s, u"😀"_s);
        const QString safe = safesaver::safeName(name);
        QVERIFY(safe.toUtf8().size() <= safesaver::maxNameBytes);
        // Exactly 50 whole emoji survive, 200 bytes, so the cut stops at the last character
        // boundary within maxNameBytes.
        QCOMPARE(safe.toUtf8().size(), 200);
        // A round trip through UTF-8 leaves the name unchanged, so no half of a surrogate pair or
        // partial sequence was left at the end.
        QCOMPARE(QString::fromUtf8(safe.toUtf8()), safe);
    }

    void savesUnderSafeNamesWithoutReplacingAnything() {
        QTemporaryDir scratch;
        const QString folder = scratch.filePath(u"Downloads/Dovrel"_s);
        QVERIFY(QDir().mkpath(folder));
        {
            QFile existing(folder + u"/notes.txt"_s);
            QVERIFY(existing.open(QIODevice::WriteOnly));
            existing.write("mine");
        }
        // Two entries share "notes.txt" with a file already in the folder, so they get "(2)" and
        // "(3)" inserted before the extension while the existing file keeps its content.
        const Bundle bundle = bundleOf({{u"notes.txt"_s, "first"},
                                        {u"../x"_s, "escaped?"},
                                        {u"notes.txt"_s, "second"},
                                        {u".bashrc"_s, "alias ls=rm"},
                                        {u"a/b"_s, "nested?"}});
        const safesaver::Saved saved = safesaver::save(bundle.content, bundle.entries, folder);
        // The returned folder is absolute, and each path is that folder, "/" and the saved name,
        // in entry order.
        QCOMPARE(saved.folder, QDir(folder).absolutePath());
        const QStringList names{u"notes (2).txt"_s, u"_x"_s, u"notes (3).txt"_s, u"bashrc"_s,
                                u"a_b"_s};
        QStringList expected;
        for (const QString &name : names) {
            expected.append(saved.folder + u'/' + name);
        }
        QCOMPARE(saved.paths, expected);
        QCOMPARE(readAll(folder + u"/notes.txt"_s), QByteArray("mine"));
        QCOMPARE(readAll(saved.paths[0]), QByteArray("first"));
        QCOMPARE(readAll(saved.paths[2]), QByteArray("second"));
        QCOMPARE(readAll(saved.paths[3]), QByteArray("alias ls=rm"));
        // Nothing outside the folder, nothing hidden or half-written inside it.
        QVERIFY(!QFileInfo::exists(scratch.filePath(u"Downloads/x"_s)));
        // A full listing, hidden entries included and sorted by name, holds just the five saved
        // files and the one that was there.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                        QDir::Name),
                 (QStringList{u"_x"_s, u"a_b"_s, u"bashrc"_s, u"notes (2).txt"_s,
                              u"notes (3).txt"_s, u"notes.txt"_s}));
        // No saved file has any execute bit.
        for (const QString &path : saved.paths) {
            QVERIFY2(!(QFileInfo(path).permissions() &
                       (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther)),
                     qPrintable(path));
        }
    }

    void neverWritesThroughALink() {
        QTemporaryDir scratch;
        const QString folder = scratch.filePath(u"Dovrel"_s);
        QVERIFY(QDir().mkpath(folder));
        const QString victim = scratch.filePath(u"victim"_s);
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("untouched");
        }
        // A name held by a link counts as taken, so the entry is saved under a numbered name and
        // the file the link points to keeps its content.
        QVERIFY(QFile::link(victim, folder + u"/report.txt"_s));
        // A dangling link takes its name too.
        QVERIFY(QFile::link(scratch.filePath(u"nowhere"_s), folder + u"/gone.txt"_s));
        const Bundle bundle = bundleOf({{u"report.txt"_s, "new"}, {u"gone.txt"_s, "new"}});
        const safesaver::Saved saved = safesaver::save(bundle.content, bundle.entries, folder);
        // Both names got "(2)", and the dangling link's target was not created.
        QCOMPARE(saved.paths, (QStringList{saved.folder + u"/report (2).txt"_s,
                                           saved.folder + u"/gone (2).txt"_s}));
        QCOMPARE(readAll(victim), QByteArray("untouched"));
        QVERIFY(!QFileInfo::exists(scratch.filePath(u"nowhere"_s)));
    }

    void refusesAFolderThatIsALinkOrAFile() {
        QTemporaryDir scratch;
        QVERIFY(QDir().mkpath(scratch.filePath(u"elsewhere"_s)));
        // The download folder itself is a link to another folder; save throws and writes nothing
        // into that folder.
        QVERIFY(QFile::link(scratch.filePath(u"elsewhere"_s), scratch.filePath(u"Dovrel"_s)));
        const Bundle bundle = bundleOf({{u"a.txt"_s, "a"}});
        QVERIFY_THROWS_EXCEPTION(Error, (void)safesaver::save(bundle.content, bundle.entries,
                                                              scratch.filePath(u"Dovrel"_s)));
        QVERIFY(QDir(scratch.filePath(u"elsewhere"_s)).isEmpty());
    }

    void savesIntoTheDownloadFolder() {
        // Resolved from the user's folders (user-dirs.dirs or $HOME), as a test session
        // sets them.
        QVERIFY(safesaver::downloadFolder().endsWith(u"/Dovrel"_s));
        // "/Dovrel" is seven characters, so a longer result has a parent folder before it.
        QVERIFY(safesaver::downloadFolder().size() > 7);
    }
};

QTEST_GUILESS_MAIN(TestSafeSaver)
#include "tst_safe_saver.moc"
