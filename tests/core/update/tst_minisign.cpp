// Signatures in minisign's format: real ones made by the minisign program with the build's
// throw-away keys, and the same ones with one thing changed.
#include "core/models/errors.h"
#include "core/update/minisign.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

// Registering the verdict type lets it serve as a QTest data column, filled with addColumn and
// read back with QFETCH.
Q_DECLARE_METATYPE(dovrel::SignatureVerdict)

namespace {

// These paths and keys come from the build; initTestCase fails every test when the program path or
// the primary key is empty.
const QString minisignProgram = QStringLiteral(DOVREL_TEST_MINISIGN);
const QString primaryKey = QStringLiteral(DOVREL_TEST_RELEASE_SECRET_KEY);
const QString backupKey = QStringLiteral(DOVREL_TEST_RELEASE_BACKUP_SECRET_KEY);
const QString strangerKey = QStringLiteral(DOVREL_TEST_STRANGER_SECRET_KEY);
const QString compiledKeysFile = QStringLiteral(DOVREL_TEST_RELEASE_KEYS_FILE);
const QString primaryPublicKey = QStringLiteral(DOVREL_TEST_RELEASE_PUBLIC_KEY);

// Every signature below is made with this trusted comment, and verify expects it back only when
// the verdict is Valid.
const QByteArray comment = "dovrel-test 1.2.3";

// Failure aborts the whole run with qFatal, because every later fixture depends on the file's
// contents.
QByteArray readAll(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("cannot read %s", qPrintable(path));
    }
    return file.readAll();
}

// Splitting "a\nb\n" gives "a", "b" and "", so the trailing empty piece is dropped and indexes 0
// to 3 are the four signature lines; text without a final newline loses nothing.
QList<QByteArray> linesOf(const QByteArray &signature) {
    QList<QByteArray> lines = signature.split('\n');
    if (lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// Always ends with exactly one newline, so joined(linesOf(x)) gives back x when x ends with a
// single newline.
QByteArray joined(const QList<QByteArray> &lines) {
    return lines.join('\n') + '\n';
}

/// The signature with one byte of a base64 line's decoded bytes flipped.
QByteArray flipDecoded(const QByteArray &signature, int line, int byte) {
    QList<QByteArray> lines = linesOf(signature);
    QByteArray bytes = QByteArray::fromBase64(lines[line]);
    bytes[byte] = char(bytes[byte] ^ 0x01);
    lines[line] = bytes.toBase64();
    return joined(lines);
}

// Only the chosen line changes; the others and the single final newline are kept.
QByteArray replaceLine(const QByteArray &signature, int line, const QByteArray &text) {
    QList<QByteArray> lines = linesOf(signature);
    lines[line] = text;
    return joined(lines);
}

} // namespace

// The message and the four signatures are made once in initTestCase and shared by every data row.
class TstMinisign : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QByteArray _message;
    QString _messagePath;
    QByteArray _byPrimary;
    QByteArray _byBackup;
    QByteArray _byStranger;
    // Made with minisign's -l option, which produces a legacy signature that is not prehashed.
    QByteArray _legacy;

    // Runs minisign -S with the given secret key over the message file and the fixed trusted
    // comment; extra arguments are appended after the standard ones.
    QByteArray sign(const QString &secretKey, const QStringList &extra = {}) {
        const QString out = _dir.filePath(QStringLiteral("out.minisig"));
        // Removing the old output means a read can only see what this run wrote.
        QFile::remove(out);
        QProcess minisign;
        minisign.start(minisignProgram,
                       QStringList{QStringLiteral("-S"), QStringLiteral("-s"), secretKey,
                                   QStringLiteral("-m"), _messagePath, QStringLiteral("-x"), out,
                                   QStringLiteral("-t"), QString::fromUtf8(comment)} +
                           extra);
        // With stdin closed, minisign gets end of input if it reads from it, rather than waiting
        // out the 30-second limit.
        minisign.closeWriteChannel();
        // A timeout or a nonzero exit aborts the run and prints minisign's error output.
        if (!minisign.waitForFinished(30000) || minisign.exitCode() != 0) {
            qFatal("minisign failed: %s", minisign.readAllStandardError().constData());
        }
        return readAll(out);
    }

private Q_SLOTS:
    void initTestCase() {
        if (minisignProgram.isEmpty() || primaryKey.isEmpty()) {
            QFAIL("these tests sign with throw-away keys: configure with "
                  "-DDOVREL_TEST_RELEASE_KEYS=ON");
        }
        QVERIFY(_dir.isValid());
        // Several read chunks long, and not a multiple of one.
        _message.reserve(300000);
        // i / 251 adds one every 251 bytes, so the pattern does not repeat every 256 bytes. The
        // loop stops at exactly 300000 bytes.
        for (int i = 0; _message.size() < 300000; ++i) {
            _message.append(char(i * 7 + i / 251));
        }
        _messagePath = _dir.filePath(QStringLiteral("package.bin"));
        QFile file(_messagePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(_message);
        file.close();
        _byPrimary = sign(primaryKey);
        _byBackup = sign(backupKey);
        _byStranger = sign(strangerKey);
        _legacy = sign(primaryKey, {QStringLiteral("-l")});
    }

    void verify_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("signature");
        QTest::addColumn<SignatureVerdict>("verdict");
        QByteArray changedMessage = _message;
        // Byte 200000 lies well past the first read chunks, so the streamed path has to carry its
        // hash across chunk boundaries.
        changedMessage[200000] = char(changedMessage[200000] ^ 0x40);
        QByteArray crlf = _byPrimary;
        crlf.replace("\n", "\r\n");
        // Appends a fifth line after the four valid ones.
        QByteArray extraLine = _byPrimary + "untrusted comment: more\n";
        // clang-format off
        QTest::newRow("by the primary key") << _message << _byPrimary << SignatureVerdict::Valid;
        QTest::newRow("by the backup key") << _message << _byBackup << SignatureVerdict::Valid;
        QTest::newRow("with CRLF line ends") << _message << crlf << SignatureVerdict::Valid;
        QTest::newRow("one byte of the file changed") << changedMessage << _byPrimary << SignatureVerdict::BadSignature;
        QTest::newRow("file cut short") << _message.first(_message.size() - 1) << _byPrimary << SignatureVerdict::BadSignature;
        QTest::newRow("one byte of the signature changed") << _message << flipDecoded(_byPrimary, 1, 40) << SignatureVerdict::BadSignature;
        // Copies the primary's key id into bytes 2 to 9 of the backup's signature, so the lookup
        // finds the primary key and the Ed25519 check then fails: BadSignature, not UnknownKey.
        QTest::newRow("signature of the backup key under the primary's id")
            << _message << replaceLine(_byBackup, 1, [&] {
                   QByteArray bytes = QByteArray::fromBase64(linesOf(_byBackup)[1]);
                   bytes.replace(2, 8, QByteArray::fromBase64(linesOf(_byPrimary)[1]).sliced(2, 8));
                   return bytes.toBase64();
               }()) << SignatureVerdict::BadSignature;
        // Byte 3 lies inside the key id, so no compiled key matches.
        QTest::newRow("one byte of the key id changed") << _message << flipDecoded(_byPrimary, 1, 3) << SignatureVerdict::UnknownKey;
        QTest::newRow("trusted comment changed") << _message << replaceLine(_byPrimary, 2, "trusted comment: dovrel-test 9.9.9") << SignatureVerdict::BadTrustedComment;
        QTest::newRow("trusted comment emptied") << _message << replaceLine(_byPrimary, 2, "trusted comment: ") << SignatureVerdict::BadTrustedComment;
        QTest::newRow("one byte of the global signature changed") << _message << flipDecoded(_byPrimary, 3, 10) << SignatureVerdict::BadTrustedComment;
        QTest::newRow("global signature of another signature") << _message << replaceLine(_byPrimary, 3, linesOf(_byBackup)[3]) << SignatureVerdict::BadTrustedComment;
        QTest::newRow("by a key not compiled in") << _message << _byStranger << SignatureVerdict::UnknownKey;
        // The legacy signature is real and correctly signed, but only prehashed signatures are
        // accepted.
        QTest::newRow("legacy, not prehashed") << _message << _legacy << SignatureVerdict::Malformed;
        QTest::newRow("unknown algorithm") << _message << replaceLine(_byPrimary, 1, [&] {
                QByteArray bytes = QByteArray::fromBase64(linesOf(_byPrimary)[1]);
                // Byte 1 is the second byte of the algorithm tag.
                bytes[1] = 'X';
                return bytes.toBase64();
            }()) << SignatureVerdict::Malformed;
        QTest::newRow("empty") << _message << QByteArray() << SignatureVerdict::Malformed;
        QTest::newRow("only the comment and signature lines") << _message << joined(linesOf(_byPrimary).first(2)) << SignatureVerdict::Malformed;
        QTest::newRow("global signature line missing") << _message << joined(linesOf(_byPrimary).first(3)) << SignatureVerdict::Malformed;
        QTest::newRow("a line more") << _message << extraLine << SignatureVerdict::Malformed;
        QTest::newRow("no untrusted comment prefix") << _message << replaceLine(_byPrimary, 0, "signature from minisign secret key") << SignatureVerdict::Malformed;
        QTest::newRow("no trusted comment prefix") << _message << replaceLine(_byPrimary, 2, comment) << SignatureVerdict::Malformed;
        // '!' is outside the base64 alphabet.
        QTest::newRow("garbled base64") << _message << replaceLine(_byPrimary, 1, linesOf(_byPrimary)[1].replace(5, 1, "!")) << SignatureVerdict::Malformed;
        // Removing 4 base64 characters removes 3 decoded bytes, so the line still decodes but is
        // too short.
        QTest::newRow("signature line cut short") << _message << replaceLine(_byPrimary, 1, linesOf(_byPrimary)[1].chopped(4)) << SignatureVerdict::Malformed;
        QTest::newRow("global signature in the signature's place") << _message << replaceLine(_byPrimary, 1, linesOf(_byPrimary)[3]) << SignatureVerdict::Malformed;
        // A public key file has only two lines, so it fails the four-line layout.
        QTest::newRow("a public key, not a signature") << _message << readAll(primaryPublicKey) << SignatureVerdict::Malformed;
        // clang-format on
    }
    // The in-memory and QIODevice overloads must reach the same verdict and trusted comment for
    // every row.
    void verify() {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signature);
        QFETCH(SignatureVerdict, verdict);
        const QList<MinisignPublicKey> &keys = releaseKeys();

        const VerifiedSignature fromBytes = verifyMinisign(message, signature, keys);
        QCOMPARE(fromBytes.verdict, verdict);
        // The buffer wraps the fetched copy of the message, which stays alive until the end of
        // this function.
        QBuffer device(&message);
        QVERIFY(device.open(QIODevice::ReadOnly));
        const VerifiedSignature streamed = verifyMinisign(device, signature, keys);
        QCOMPARE(streamed.verdict, verdict);

        // The comment is handed out only once its own signature holds.
        QCOMPARE(fromBytes.trustedComment,
                 verdict == SignatureVerdict::Valid ? QString::fromUtf8(comment) : QString());
        QCOMPARE(streamed.trustedComment, fromBytes.trustedComment);
        // Every verdict in the table must have a nonempty description.
        QVERIFY(!describe(verdict).isEmpty());
    }

    // Streams from a real QFile rather than a QBuffer. The backup key is expected at index 1,
    // following its order in the compiled key file.
    void streamsFromAFile() {
        QFile file(_messagePath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const VerifiedSignature result = verifyMinisign(file, _byBackup, releaseKeys());
        QCOMPARE(result.verdict, SignatureVerdict::Valid);
        QCOMPARE(result.keyId, releaseKeys().at(1).keyId);
    }

    // The keys built into the program must equal the configured file parsed at run time: exactly 2
    // keys, each with an 8-byte id and a 32-byte Ed25519 key.
    void compiledKeysAreTheConfiguredFile() {
        const QList<MinisignPublicKey> parsed = parseMinisignPublicKeys(readAll(compiledKeysFile));
        const QList<MinisignPublicKey> &compiled = releaseKeys();
        QCOMPARE(compiled.size(), 2);
        QCOMPARE(parsed.size(), compiled.size());
        for (qsizetype i = 0; i < parsed.size(); ++i) {
            QCOMPARE(compiled[i].keyId, parsed[i].keyId);
            QCOMPARE(compiled[i].key, parsed[i].key);
            QCOMPARE(compiled[i].keyId.size(), 8);
            QCOMPARE(compiled[i].key.size(), 32);
        }
    }

    // Each key file is read by the program and, when the build is configured, by CMake:
    // both must take and refuse the same files.
    void publicKeys_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("keys");
        const QByteArray primary = readAll(primaryPublicKey);
        const QList<QByteArray> lines = linesOf(primary);
        const QByteArray keyLine = lines[1];
        QByteArray edTagged = QByteArray::fromBase64(keyLine);
        // Overwrites the second byte of the public key's algorithm tag.
        edTagged[1] = 'D';
        // The two key files are joined by blank lines, and then every line end becomes CRLF.
        QByteArray crlfPair =
            primary + "\n\n" + readAll(QStringLiteral(DOVREL_TEST_RELEASE_BACKUP_PUBLIC_KEY));
        crlfPair.replace("\n", "\r\n");
        // clang-format off
        QTest::newRow("one key") << primary << 1;
        QTest::newRow("primary and backup") << readAll(compiledKeysFile) << 2;
        QTest::newRow("blank lines and CRLF between keys") << crlfPair << 2;
        QTest::newRow("no final line end") << primary.trimmed() << 1;
        QTest::newRow("empty") << QByteArray() << -1;
        QTest::newRow("only blank lines") << QByteArray("\n\n") << -1;
        QTest::newRow("key line without its comment") << keyLine + '\n' << -1;
        // The first key is complete, but a second comment line follows it with no key line.
        QTest::newRow("comment without its key") << primary + lines[0] + '\n' << -1;
        QTest::newRow("blank line between comment and key") << lines[0] + "\n\n" + keyLine + '\n' << -1;
        QTest::newRow("key line cut short") << lines[0] + '\n' + keyLine.chopped(4) + '\n' << -1;
        QTest::newRow("key line garbled") << lines[0] + '\n' + QByteArray(keyLine).replace(10, 1, "*") + '\n' << -1;
        QTest::newRow("not an Ed25519 key") << lines[0] + '\n' + edTagged.toBase64() + '\n' << -1;
        QTest::newRow("a signature, not a key") << lines[0] + '\n' + linesOf(_byPrimary)[1] + '\n' << -1;
        // A second key line follows a complete key with no comment line of its own.
        QTest::newRow("a second key line after the key") << primary + keyLine + '\n' << -1;
        // clang-format on
    }
    // Checks the parser in C++ and then the CMake script on the same text.
    void publicKeys() {
        QFETCH(QByteArray, text);
        QFETCH(int, keys);
        if (keys < 0) {
            QVERIFY_THROWS_EXCEPTION(FormatError, (void)parseMinisignPublicKeys(text));
        } else {
            QCOMPARE(parseMinisignPublicKeys(text).size(), keys);
        }

        const QString keyFile = _dir.filePath(QStringLiteral("keys.pub"));
        QFile file(keyFile);
        // Truncate stops a longer earlier row from leaving its tail in the file.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
        file.close();
        QProcess cmake;
        cmake.start(QStringLiteral(DOVREL_TEST_CMAKE),
                    {QStringLiteral("-DKEYS_FILE=") + keyFile,
                     QStringLiteral("-DOUTPUT=") + _dir.filePath(QStringLiteral("keys.cpp")),
                     QStringLiteral("-P"), QStringLiteral(DOVREL_TEST_WRITE_RELEASE_KEYS)});
        QVERIFY(cmake.waitForFinished(30000));
        // CMake must exit with 0 exactly when the C++ parser accepts the text.
        QCOMPARE(cmake.exitCode() == 0, keys >= 0);
        if (keys < 0) {
            // On refusal, the script's error output must name the DOVREL_RELEASE_KEYS option.
            QVERIFY(cmake.readAllStandardError().contains("DOVREL_RELEASE_KEYS"));
        }
    }
};

// Runs under QCoreApplication with no GUI. The .moc include is needed because the Q_OBJECT class
// is declared in this .cpp file.
QTEST_GUILESS_MAIN(TstMinisign)
#include "tst_minisign.moc"
