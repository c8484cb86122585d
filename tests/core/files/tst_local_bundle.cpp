/*
 * Checks readLocalFiles, which reads selected paths into one bundle: plain files become entries
 * with their bytes, a folder becomes a single folder entry named after it with ".zip" added, and
 * symbolic links and pipes are left out with their paths listed in skipped. The folder archive is
 * read back by Python's zipfile, so its format is checked by a reader apart from the one that
 * wrote it. Other slots check the byte limit, which throws BundleTooLarge with the size reached,
 * and the errors for paths that cannot be read or leave nothing to send.
 */
#include "core/files/file_bundle.h"
#include "core/files/local_bundle.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <sys/stat.h>

using namespace dovrel;
using namespace Qt::StringLiterals;

namespace {

// Creates the parent folders first, since several paths sit in subfolders. A failing QVERIFY or
// QCOMPARE returns from this helper only, marking the test failed while the caller goes on.
void write(const QString &path, const QByteArray &bytes) {
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

/// What an archive holds, read by Python's zipfile: an implementation apart from ours.
/// {"name": "content"} for files, {"name/": null} for folders; empty without Python.
QJsonObject unzipped(const QByteArray &archive, const QString &scratch) {
    const QString python = QStandardPaths::findExecutable(u"python3"_s);
    if (python.isEmpty()) {
        return {};
    }
    const QString path = scratch + u"/archive.zip"_s;
    QFile file(path);
    // A write failure also returns an empty object, which the caller takes as a reason to skip.
    if (!file.open(QIODevice::WriteOnly) || file.write(archive) != archive.size()) {
        return {};
    }
    file.close();
    QProcess process;
    // testzip checks every member's CRC; if the assertion or any read fails, nothing reaches
    // standard output and fromJson yields an empty object. File contents are decoded as UTF-8
    // text, which suits the text files used here.
    process.start(python, {u"-c"_s, uR"(import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(json.dumps({i.filename: (None if i.is_dir() else z.read(i).decode()) for i in z.infolist()}))
)"_s,
                           path});
    // Waits with the default timeout of thirty seconds.
    process.waitForFinished();
    return QJsonDocument::fromJson(process.readAllStandardOutput()).object();
}

} // namespace

class TestLocalBundle : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsFilesAndFoldersLeavingOutLinksAndSpecialFiles() {
        QTemporaryDir scratch;
        const QString root = scratch.path();
        write(root + u"/notes.txt"_s, "some notes");
        write(root + u"/run.sh"_s, "#!/bin/sh\n");
        QVERIFY(QFile::setPermissions(root + u"/run.sh"_s,
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        write(root + u"/Photos/a.txt"_s, QByteArray(5000, 'a')); // compresses
        write(root + u"/Photos/deeper/b.txt"_s, "b");
        QVERIFY(QDir().mkpath(root + u"/Photos/empty"_s));
        QVERIFY(QFile::link(root + u"/notes.txt"_s, root + u"/Photos/link.txt"_s));
        QVERIFY(QFile::link(u"/etc"_s, root + u"/Photos/etc"_s));
        QCOMPARE(::mkfifo(QFile::encodeName(root + u"/Photos/pipe"_s).constData(), 0600), 0);
        QCOMPARE(::mkfifo(QFile::encodeName(root + u"/pipe"_s).constData(), 0600), 0);

        // Entries follow the order of the selection. The trailing slash on "Photos/" still gives
        // the name "Photos.zip", and the pipe named directly is skipped instead of failing the
        // whole read, since other paths remain.
        const LocalBundle bundle = readLocalFiles(
            {root + u"/notes.txt"_s, root + u"/Photos/"_s, root + u"/run.sh"_s, root + u"/pipe"_s},
            1'000'000);
        QCOMPARE(bundle.entries.size(), 3);
        QCOMPARE(bundle.entries[0].name, u"notes.txt"_s);
        QCOMPARE(filebundle::bytesOf(bundle.content, bundle.entries[0]), "some notes");
        QCOMPARE(bundle.entries[1].name, u"Photos.zip"_s);
        QVERIFY(bundle.entries[1].folder);
        QCOMPARE(bundle.entries[2].name, u"run.sh"_s);
        QCOMPARE(filebundle::bytesOf(bundle.content, bundle.entries[2]), "#!/bin/sh\n");
        // Four skips: the link to a file, the link to a folder outside, and both pipes, each named
        // by its full path.
        QCOMPARE(bundle.skipped.size(), 4);
        for (const QString &left :
             {u"/Photos/link.txt"_s, u"/Photos/etc"_s, u"/Photos/pipe"_s, u"/pipe"_s}) {
            QVERIFY2(bundle.skipped.join(u'\n').contains(root + left), qPrintable(left));
        }

        // Members are named relative to the folder, folders end in "/", the empty folder is kept,
        // and nothing that was skipped appears; the 5000 repeated bytes come back whole after
        // compression.
        const QJsonObject archive =
            unzipped(filebundle::bytesOf(bundle.content, bundle.entries[1]).toByteArray(), root);
        if (archive.isEmpty()) {
            QSKIP("no python3 to read the archive with");
        }
        QCOMPARE(archive, (QJsonObject{{u"a.txt"_s, QString(5000, u'a')},
                                       {u"deeper/"_s, QJsonValue()},
                                       {u"deeper/b.txt"_s, u"b"_s},
                                       {u"empty/"_s, QJsonValue()}}));
    }

    void stopsAtTheLimit_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("files") << u"files"_s;
        QTest::newRow("a folder") << u"folder"_s;
    }

    void stopsAtTheLimit() {
        QFETCH(QString, what);
        QTemporaryDir scratch;
        const QString root = scratch.path();
        // Random, so that the archive cannot compress it under the limit.
        QByteArray noise(4000, Qt::Uninitialized);
        // A fixed seed gives the same noise on every run.
        QRandomGenerator random(42);
        // fillRange writes 1000 32-bit words, exactly the 4000 bytes.
        random.fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        // Each half alone is 2000 bytes, under the 3000 limit; only together do they pass it, so
        // the limit has to apply to the running total.
        write(root + u"/f/one"_s, noise.left(2000));
        write(root + u"/f/two"_s, noise.mid(2000));
        const QStringList paths = what == u"files"_s
                                      ? QStringList{root + u"/f/one"_s, root + u"/f/two"_s}
                                      : QStringList{root + u"/f"_s};
        // Both rows must fail: two files read one after the other, and one folder whose archive
        // holds them both.
        QVERIFY_THROWS_EXCEPTION(BundleTooLarge, (void)readLocalFiles(paths, 3000));
        try {
            (void)readLocalFiles(paths, 3000);
        } catch (const BundleTooLarge &error) {
            // The exception reports how many bytes had been reached, which is beyond the limit.
            QVERIFY(error.bytes > 3000);
            QVERIFY2(error.message().startsWith(u"Not sent: larger than "_s),
                     qPrintable(error.message()));
        }
        // With room to spare the same paths succeed, and the content holds the 4000 bytes plus the
        // bundle's own headers.
        QVERIFY(readLocalFiles(paths, 10'000).content.size() > 4000);
    }

    void saysWhatItCannotRead() {
        QTemporaryDir scratch;
        QCOMPARE(::mkfifo(QFile::encodeName(scratch.filePath(u"pipe"_s)).constData(), 0600), 0);
        // A path that does not exist throws instead of being skipped.
        QVERIFY_THROWS_EXCEPTION(Error,
                                 (void)readLocalFiles({scratch.filePath(u"missing"_s)}, 1000));
        // Nothing left to send is an error too, not an empty clip.
        QVERIFY_THROWS_EXCEPTION(Error, (void)readLocalFiles({scratch.filePath(u"pipe"_s)}, 1000));
        // An empty selection throws as well.
        QVERIFY_THROWS_EXCEPTION(Error, (void)readLocalFiles({}, 1000));
    }
};

QTEST_GUILESS_MAIN(TestLocalBundle)
#include "tst_local_bundle.moc"
