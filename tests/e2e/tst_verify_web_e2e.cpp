// `dovrel-cli verify-web` against a real relay serving a copy of the built web client,
// listed and signed by scripts/sign-web.sh with the build's throw-away keys: the genuine
// page passes, and each way a relay could change it is named.

#include "relay/relay_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

namespace {

// minisign and the release, backup and stranger secret keys come from build definitions. An empty
// program or primary key means the build has no test keys, which initTestCase turns into a
// failure.
const QString minisignProgram = QStringLiteral(DOVREL_TEST_MINISIGN);
const QString primaryKey = QStringLiteral(DOVREL_TEST_RELEASE_SECRET_KEY);
const QString backupKey = QStringLiteral(DOVREL_TEST_RELEASE_BACKUP_SECRET_KEY);
const QString strangerKey = QStringLiteral(DOVREL_TEST_STRANGER_SECRET_KEY);
// Every signing here names this release; the trusted comment "dovrel-web 1.2.3" and the CLI's
// success line are both checked against it.
const QString version = QStringLiteral("1.2.3");

// exitCode stays -1 when the process timed out or did not exit normally, so such a run never
// matches an expected code of 0, 1 or 2.
struct Run {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

/// Runs a program to its end (-1 when it hangs), standard input closed.
Run run(const QString &program, const QStringList &arguments, const QString &directory = {}) {
    QProcess process;
    if (!directory.isEmpty()) {
        process.setWorkingDirectory(directory);
    }
    process.start(program, arguments);
    // With standard input closed, a program that waits for input reads end of file instead of
    // hanging until the timeout.
    process.closeWriteChannel();
    Run result;
    // After 60 s the process is killed and reaped, and the default Run (exit code -1, empty
    // output) is returned.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// Returns an empty array when the file cannot be opened, so a missing file reads as empty rather
// than as an error.
QByteArray readAll(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only if the whole content was written; a short write counts as a failure.
bool writeAll(const QString &path, const QByteArray &content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

/// Signs a file list as a release does, with any key and trusted comment.
bool signList(const QString &dir, const QString &key, const QString &comment) {
    // Removed first, so if minisign fails no earlier signature is left beside the rewritten list.
    QFile::remove(dir + QStringLiteral("/SHA256SUMS.minisig"));
    // Signs SHA256SUMS with the given secret key into SHA256SUMS.minisig, with the comment as its
    // trusted comment. True when minisign exits with 0.
    return run(minisignProgram,
               {QStringLiteral("-S"), QStringLiteral("-s"), key, QStringLiteral("-m"),
                dir + QStringLiteral("/SHA256SUMS"), QStringLiteral("-x"),
                dir + QStringLiteral("/SHA256SUMS.minisig"), QStringLiteral("-t"), comment})
               .exitCode == 0;
}

} // namespace

class TestVerifyWebE2e : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _signed; ///< the built web client, listed and signed with the primary key
    QString _asset;  ///< a listed file in a subfolder

    // Lists and signs a whole folder again through the release script with the fixed version, as
    // the backup-key and stranger-key rows need.
    Run signWeb(const QString &dir, const QString &key) {
        return run(QStringLiteral("bash"),
                   {QStringLiteral(DOVREL_SIGN_WEB_SCRIPT), dir, key, version});
    }

    /// A fresh copy of the signed page.
    QString copyOfSigned(const QString &name) {
        const QString copy = _dir.filePath(name);
        // Each data row gets its own copy, named by its tag, so one row's change never reaches
        // another. An empty path means the copy failed.
        if (run(QStringLiteral("cp"), {QStringLiteral("-a"), _signed, copy}).exitCode != 0) {
            return {};
        }
        return copy;
    }

private Q_SLOTS:
    void initTestCase() {
        if (minisignProgram.isEmpty() || primaryKey.isEmpty()) {
            QFAIL("these tests sign with throw-away keys: configure with "
                  "-DDOVREL_TEST_RELEASE_KEYS=ON");
        }
        QVERIFY2(QFile::exists(QStringLiteral(DOVREL_WEB_BUILD_DIR "/index.html")),
                 "the web client is not built");
        QVERIFY(_dir.isValid());
        _signed = _dir.filePath(QStringLiteral("signed"));
        // The build output is copied once; every row later works on a copy of this signed folder.
        QCOMPARE(run(QStringLiteral("cp"),
                     {QStringLiteral("-a"), QStringLiteral(DOVREL_WEB_BUILD_DIR), _signed})
                     .exitCode,
                 0);
        // As a person would, from the key's folder: the script does not lose a relative path.
        const QFileInfo key(primaryKey);
        // The script gets only the key's file name, with the key's folder as the working
        // directory.
        const Run signing = run(
            QStringLiteral("bash"),
            {QStringLiteral(DOVREL_SIGN_WEB_SCRIPT), _signed, key.fileName(), version}, key.path());
        QVERIFY2(signing.exitCode == 0, signing.err.constData());

        // What the list promises can be checked by hand, with the usual tools.
        const Run sums = run(
            QStringLiteral("sha256sum"),
            {QStringLiteral("--check"), QStringLiteral("--strict"), QStringLiteral("SHA256SUMS")},
            _signed);
        // sha256sum runs inside the folder, so the listed relative paths resolve. --strict fails
        // on any malformed line as well as on a wrong hash.
        QVERIFY2(sums.exitCode == 0, sums.out + sums.err);
        const Run verified =
            run(minisignProgram, {QStringLiteral("-V"), QStringLiteral("-p"),
                                  QStringLiteral(DOVREL_TEST_RELEASE_PUBLIC_KEY),
                                  QStringLiteral("-m"), _signed + QStringLiteral("/SHA256SUMS")});
        // The public key is given with -p, so this confirms that the script used the primary key.
        QVERIFY2(verified.exitCode == 0, verified.err.constData());
        // On success minisign prints the trusted comment, which must name the web client and the
        // release.
        QVERIFY(verified.out.contains("dovrel-web " + version.toUtf8()));

        const QList<QByteArray> lines =
            readAll(_signed + QStringLiteral("/SHA256SUMS")).split('\n');
        // The split keeps an empty element after the final newline, so this asks for at least
        // three listed files.
        QVERIFY(lines.size() > 3);
        for (const QByteArray &line : lines) {
            // The substring covers SHA256SUMS and SHA256SUMS.minisig alike, so neither may appear
            // in the list.
            QVERIFY2(!line.contains("SHA256SUMS"), "the list lists itself");
            // A sha256sum line is 64 hex digits and two separator characters, then the path, so
            // the path starts at offset 66. The first path holding a slash becomes the asset.
            if (_asset.isEmpty() && line.mid(66).contains('/')) {
                _asset = QString::fromUtf8(line.mid(66));
            }
        }
        QVERIFY2(!_asset.isEmpty(), "no file in a subfolder of the web client");
    }

    void verifyWeb_data() {
        QTest::addColumn<QString>("change");
        // 0 means the page is genuine. The rows expect 1 when the signed list holds but a listed
        // file is changed or missing, and 2 when the list or its signature cannot be relied on.
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("named"); // on standard error, for a refusal
        // clang-format off
        QTest::newRow("genuine") << "" << 0 << "";
        // The CLI is given the relay's root address instead of the page under app/.
        QTest::newRow("genuine, the relay's address given") << "relay address" << 0 << "";
        QTest::newRow("genuine, signed by the backup key") << "backup key" << 0 << "";
        // ASSET is replaced by the path found in initTestCase before the message is matched.
        QTest::newRow("one file changed") << "change asset" << 1 << "ASSET has been changed.";
        QTest::newRow("a listed file removed") << "remove asset" << 1 << "ASSET is missing (HTTP 404).";
        QTest::newRow("the page changed") << "change index" << 1 << "index.html has been changed.";
        QTest::newRow("signature missing") << "remove signature" << 2 << "is not signed (SHA256SUMS.minisig: HTTP 404)";
        QTest::newRow("signature empty") << "empty signature" << 2 << "is not signed (SHA256SUMS.minisig: empty)";
        QTest::newRow("list missing") << "remove list" << 2 << "has no signed file list";
        QTest::newRow("signed by a stranger's key") << "stranger key" << 2 << "a key this build does not trust";
        QTest::newRow("one byte of the list changed") << "change list" << 2 << "does not match the signed file";
        // The signature is made by the primary key over the true list, but its trusted comment
        // names no web client release.
        QTest::newRow("signed for something else") << "other comment" << 2 << "not as a web client's file list";
        QTest::newRow("a path leaving the page") << "list dot-dot" << 2 << "names a path outside the page: ../secret.txt";
        QTest::newRow("an absolute path") << "list absolute" << 2 << "names a path outside the page: /etc/hostname";
        QTest::newRow("a line that is no checksum") << "list garbage" << 2 << "line 1 is not a SHA-256 and a path.";
        // clang-format on
    }

    void verifyWeb() {
        QFETCH(QString, change);
        QFETCH(int, exitCode);
        QFETCH(QString, named);
        named.replace(QStringLiteral("ASSET"), _asset);
        const QString web = copyOfSigned(QString::fromLatin1(QTest::currentDataTag()));
        QVERIFY(!web.isEmpty());
        const QString list = web + QStringLiteral("/SHA256SUMS");
        const QString signature = web + QStringLiteral("/SHA256SUMS.minisig");

        // Puts one line above the existing entries and signs again with the primary key and the
        // proper comment. The signature is then valid, so only the added line can cause the
        // refusal.
        const auto relist = [&](const QByteArray &line) {
            QVERIFY(writeAll(list, line + '\n' + readAll(list)));
            QVERIFY(signList(web, primaryKey, QStringLiteral("dovrel-web ") + version));
        };
        // 64 hex digits, the shape of a SHA-256, so only the path of such a line is at fault.
        const QByteArray someHash(64, 'a');
        if (change == QLatin1String("backup key")) {
            QVERIFY(signWeb(web, backupKey).exitCode == 0);
        } else if (change == QLatin1String("change asset")) {
            QVERIFY(writeAll(web + QLatin1Char('/') + _asset,
                             readAll(web + QLatin1Char('/') + _asset) + "\n// changed\n"));
        } else if (change == QLatin1String("remove asset")) {
            QVERIFY(QFile::remove(web + QLatin1Char('/') + _asset));
        } else if (change == QLatin1String("change index")) {
            QByteArray page = readAll(web + QStringLiteral("/index.html"));
            // Adds a script from another host just before the head closes; the file's hash
            // changes, the list does not.
            page.replace("</head>",
                         "<script src=\"https://elsewhere.example/x.js\"></script></head>");
            QVERIFY(writeAll(web + QStringLiteral("/index.html"), page));
        } else if (change == QLatin1String("remove signature")) {
            QVERIFY(QFile::remove(signature));
        } else if (change == QLatin1String("empty signature")) {
            // A zero-length signature file, which must be named as empty rather than missing.
            QVERIFY(writeAll(signature, {}));
        } else if (change == QLatin1String("remove list")) {
            QVERIFY(QFile::remove(list));
        } else if (change == QLatin1String("stranger key")) {
            QVERIFY(signWeb(web, strangerKey).exitCode == 0);
        } else if (change == QLatin1String("change list")) {
            QByteArray text = readAll(list);
            // Offset 10 lies inside the first line's hash. The digit is swapped, 0 to 1 and
            // anything else to 0, so the text always differs by one byte and the signature no
            // longer fits.
            text[10] = text[10] == '0' ? '1' : '0';
            QVERIFY(writeAll(list, text));
        } else if (change == QLatin1String("other comment")) {
            // Shaped like minisign's own default trusted comment: the signature is genuine, but
            // not for a web client's list.
            QVERIFY(signList(web, primaryKey, QStringLiteral("timestamp:1 file:SHA256SUMS")));
        } else if (change == QLatin1String("list dot-dot")) {
            relist(someHash + "  ../secret.txt");
        } else if (change == QLatin1String("list absolute")) {
            relist(someHash + "  /etc/hostname");
        } else if (change == QLatin1String("list garbage")) {
            relist("not a checksum line");
        } else {
            // Any other tag fails the row, so a misspelt change in the data cannot pass as a
            // genuine row.
            QVERIFY2(change.isEmpty() || change == QLatin1String("relay address"),
                     qPrintable(change));
        }

        relaytest::RelayProcess relay;
        // The relay serves the changed copy as its web client.
        QVERIFY(relay.start({QStringLiteral("--web-dir"), web}));
        // The page is checked at app/ on the relay, except in the row that gives only the relay's
        // address. Either way, every message must show the address the CLI was given.
        const QString url =
            change == QLatin1String("relay address")
                ? relay.url(QStringLiteral("http")).toString()
                : relay.url(QStringLiteral("http")).toString() + QStringLiteral("app/");
        const Run checked =
            run(QStringLiteral(DOVREL_CLI_BINARY), {QStringLiteral("verify-web"), url});
        // The error output is shown when the code differs.
        QVERIFY2(checked.exitCode == exitCode, checked.err.constData());
        if (exitCode == 0) {
            // Success writes exactly this one line to standard output and nothing to standard
            // error.
            QCOMPARE(QString::fromUtf8(checked.out),
                     QStringLiteral("The web client at %1 is release %2, unchanged.\n")
                         .arg(url, version));
            QVERIFY(checked.err.isEmpty());
        } else {
            // A refusal writes only to standard error, naming the fault and the address checked.
            QVERIFY(checked.out.isEmpty());
            QVERIFY2(QString::fromUtf8(checked.err).contains(named), checked.err.constData());
            QVERIFY(QString::fromUtf8(checked.err).contains(url));
        }
    }
};

QTEST_GUILESS_MAIN(TestVerifyWebE2e)
#include "tst_verify_web_e2e.moc"
