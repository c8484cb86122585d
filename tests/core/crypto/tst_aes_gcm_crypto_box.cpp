/*
 * Exercises the AES-GCM crypto box against recorded vectors and through round trips: known answers
 * for the older clip form and for the sealed form whose details travel inside an envelope,
 * refusals of damaged or mismatched input, padding size classes, batch and spooled opening, keys
 * built from equal bytes, wiping and strict base64. One box is built from the vectors' master key
 * when the test object is constructed, and every slot shares it. Helpers turn vector entries into
 * RemoteClip values shaped like what the relay reports. Each data-driven slot has a _data method
 * that adds columns and rows, and a test method that fetches them; asynchronous calls are driven
 * to completion through test::await.
 */
#include "core/backend/clip_spool.h"
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/crypto/clip_envelope.h"
#include "core/crypto/primitives.h"
#include "core/models/errors.h"
#include "core/pairing/pairing_key.h"
#include "support/await.h"

#include <QCoroTask>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

// Registers ClipDetails as a metatype so it can be a QTest column type in the data-driven slots
// below.
Q_DECLARE_METATYPE(dovrel::ClipDetails)

namespace {

// Loads the vectors from the test source directory; an unreadable file stops the whole run through
// qFatal instead of failing each slot on its own.
QJsonObject vectors() {
    QFile file(QStringLiteral(DOVREL_TEST_SOURCE_DIR "/vectors.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("cannot read vectors.json");
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Builds a clip of the older form: the fixed sender id, an empty device, kind text and an empty
// media type, in the argument order ciphertext, iv, hash, source, device, kind, mime, time.
RemoteClip remote(const QString &ciphertext, const QString &iv, const QString &hash) {
    return RemoteClip(ciphertext, iv, hash, QStringLiteral("dev-aaaaaa"), QString(), clipkind::text,
                      QString(), Timestamp::now());
}

/// A clip as the relay reports it: with the clear fields it was sent with.
RemoteClip remote(const EncryptedClip &sealed) {
    // Copies the sealed clip's clear fields as they are; for clips from seal and sealClip these
    // are all empty, which the tests below check.
    return RemoteClip(sealed.ciphertext, sealed.iv, sealed.hash, sealed.source, sealed.device,
                      sealed.kind, sealed.mime, Timestamp::now());
}

/// A clip of the sealed form as the relay reports it: nothing but the seal in clear.
RemoteClip reported(const QJsonValue &vector) {
    // Every clear detail is empty, so whatever openClip reports for source, device, kind and mime
    // must have come out of the envelope.
    return RemoteClip(vector[u"ciphertext"].toString(), vector[u"iv"].toString(),
                      vector[u"hash"].toString(), QString(), QString(), QString(), QString(),
                      Timestamp::now());
}

// A key missing from the vector becomes an empty string, because toString of an undefined value is
// empty.
ClipDetails detailsOf(const QJsonValue &vector) {
    return ClipDetails{vector[u"source"].toString(), vector[u"device"].toString(),
                       vector[u"kind"].toString(), vector[u"mime"].toString(),
                       vector[u"html"].toString()};
}

// Delegates to the three-string overload, so a vector entry always becomes an older-form clip with
// the fixed sender.
RemoteClip remote(const QJsonValue &vector) {
    return remote(vector[u"ciphertext"].toString(), vector[u"iv"].toString(),
                  vector[u"hash"].toString());
}

// Derives a box from a QR payload and blocks until the asynchronous cryptoBox call has finished.
std::shared_ptr<const CryptoBox> boxOf(const QString &payload) {
    return test::await(PairingKey::fromQrPayload(payload).cryptoBox());
}

// Decodes, toggles the lowest bit of one byte and re-encodes; the index must lie inside the
// decoded bytes. A single changed bit is enough for GCM authentication to fail.
QString flipByte(const QString &base64, qsizetype index) {
    QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

class TestAesGcmCryptoBox : public QObject {
    Q_OBJECT

    QJsonObject _vectors = vectors();
    // Member initialisers run in declaration order, so _vectors is already loaded when this reads
    // masterKey; swapping the two lines would read from an empty object.
    std::shared_ptr<const CryptoBox> _box = boxOf(_vectors[u"masterKey"].toString());

private Q_SLOTS:
    // One row per entry of the clips array, named by the entry's name so a failing row can be told
    // apart.
    void knownAnswers_data() {
        QTest::addColumn<QString>("plaintext");
        QTest::addColumn<QString>("ciphertext");
        QTest::addColumn<QString>("iv");
        QTest::addColumn<QString>("hash");
        const QJsonArray clips = _vectors[u"clips"].toArray();
        for (const QJsonValue &value : clips) {
            const QJsonObject clip = value.toObject();
            QTest::newRow(clip[u"name"].toString().toUtf8().constData())
                << clip[u"plaintext"].toString() << clip[u"ciphertext"].toString()
                << clip[u"iv"].toString() << clip[u"hash"].toString();
        }
    }

    void knownAnswers() {
        QFETCH(QString, plaintext);
        QFETCH(QString, ciphertext);
        QFETCH(QString, iv);
        QFETCH(QString, hash);
        // The empty text seals to the tag alone: 16 bytes of cipher field.
        QCOMPARE(test::await(_box->open(remote(ciphertext, iv, hash))), plaintext);
        // The fingerprint depends only on the key and the text, so recomputing it from the
        // plaintext must reproduce the recorded hash exactly.
        QCOMPARE(test::await(_box->fingerprint(plaintext)), hash);
        // A clip of the older form keeps the details it carries in clear.
        RemoteClip old = remote(ciphertext, iv, hash);
        // Giving the old clip a device shows that openClip hands back the clip with its clear
        // fields untouched, since opened.clip must still equal old.
        old.device = QStringLiteral("Old laptop");
        const OpenedClip opened = test::await(_box->openClip(old));
        QCOMPARE(opened.clip, old);
        QCOMPARE(opened.text, plaintext);
    }

    void sealedKnownAnswers_data() {
        QTest::addColumn<QJsonObject>("vector");
        // Each row carries the whole vector object, because the test needs more fields than the
        // columns could hold.
        for (const QJsonValue &value : _vectors[u"sealed"].toArray()) {
            QTest::newRow(value[u"name"].toString().toUtf8().constData()) << value.toObject();
        }
    }

    void sealedKnownAnswers() {
        QFETCH(QJsonObject, vector);
        const ClipDetails details = detailsOf(vector);
        const QString plaintext = vector[u"plaintext"].toString();
        // The vector stores the expected envelope bytes in base64.
        const QByteArray layout = QByteArray::fromBase64(vector[u"envelope"].toString().toLatin1());
        // pack must match the recorded bytes exactly, padding included, so for given details and
        // text it always yields the same layout.
        QCOMPARE(envelope::pack(details, plaintext), layout);
        const envelope::Unpacked unpacked = envelope::unpack(layout);
        QCOMPARE(unpacked.details, details);
        QCOMPARE(unpacked.plaintext, plaintext);

        // The reported clip has no clear details, so each comparison below checks a field
        // recovered from inside the seal.
        const RemoteClip clip = reported(vector);
        const OpenedClip opened = test::await(_box->openClip(clip));
        QCOMPARE(opened.text, plaintext);
        QCOMPARE(opened.clip.source, details.source);
        QCOMPARE(opened.clip.device, details.device);
        QCOMPARE(opened.clip.kind, details.kind);
        QCOMPARE(opened.clip.mime, details.mime);
        QCOMPARE(opened.clip.html, details.html);
        QCOMPARE(opened.clip.hash, vector[u"hash"].toString());
        // Opening a batch of one must give the same clip as opening it alone.
        QCOMPARE(test::await(_box->openAllClips({clip})).front().clip, opened.clip);
        // Opened, it still opens as the clip it is, and goes back on the wire as it came.
        QCOMPARE(_box->openClipNow(opened.clip).text, plaintext);
        QCOMPARE(opened.clip.toMap(), clip.toMap());
    }

    void sealedRefuses_data() {
        QTest::addColumn<QJsonObject>("vector");
        // Rows come from the sealedRefused array; each one must fail to open.
        for (const QJsonValue &value : _vectors[u"sealedRefused"].toArray()) {
            QTest::newRow(value[u"name"].toString().toUtf8().constData()) << value.toObject();
        }
    }

    void sealedRefuses() {
        QFETCH(QJsonObject, vector);
        // The single and the batch path must both refuse with FormatError, not with some other
        // exception type.
        QVERIFY_THROWS_EXCEPTION(FormatError, (void)test::await(_box->openClip(reported(vector))));
        QVERIFY_THROWS_EXCEPTION(FormatError,
                                 (void)test::await(_box->openAllClips({reported(vector)})));
    }

    void formattedTextsHoldTheirHtmlWithinItsLimit_data() {
        QTest::addColumn<qsizetype>("htmlBytes");
        QTest::addColumn<bool>("opens");
        // The boundary: exactly sendlimits::htmlBytes of HTML opens, and one more is refused.
        QTest::newRow("1 MiB of HTML") << sendlimits::htmlBytes << true;
        QTest::newRow("one byte over") << sendlimits::htmlBytes + 1 << false;
    }

    void formattedTextsHoldTheirHtmlWithinItsLimit() {
        QFETCH(qsizetype, htmlBytes);
        QFETCH(bool, opens);
        // "<p>" is three characters, so the HTML is exactly htmlBytes characters long, all of them
        // ASCII.
        const QString html = QStringLiteral("<p>") + QString(htmlBytes - 3, u'x');
        const ClipDetails details{QStringLiteral("dev-abc123"), QStringLiteral("Desk"),
                                  clipkind::text, QStringLiteral("text/html"), html};
        if (opens) {
            // The reopened clip carries no clear fields, so the HTML can only come back through
            // the envelope.
            const EncryptedClip sealed = test::await(_box->sealClip(QStringLiteral("xx"), details));
            const OpenedClip opened = test::await(
                _box->openClip(RemoteClip(sealed.ciphertext, sealed.iv, sealed.hash, QString(),
                                          QString(), QString(), QString(), Timestamp::now())));
            QCOMPARE(opened.text, QStringLiteral("xx"));
            QCOMPARE(opened.clip.html, html);
            return;
        }
        // Never sealed, and refused when another client seals it anyway.
        QVERIFY_THROWS_EXCEPTION(ArgumentError,
                                 (void)envelope::pack(details, QStringLiteral("xx")));
        // One character fewer brings the HTML back to the limit, so pack accepts it and the layout
        // can then be altered by hand.
        ClipDetails under = details;
        under.html.chop(1);
        QByteArray layout = envelope::pack(under, QStringLiteral("xx"));
        // One more byte of HTML inside the same size class: the content's length, and the
        // padding's first byte.
        const qsizetype contentBytes = 4 + 2 + sendlimits::htmlBytes;
        // A byte 0x02 followed by the length written most significant byte first (shifts 24, 16,
        // 8, 0); searching for this five-byte run locates the length field in the layout.
        QByteArray form(1, '\x02');
        for (const int shift : {24, 16, 8, 0}) {
            form.append(char((contentBytes >> shift) & 0xFF));
        }
        const qsizetype lengthAt = layout.indexOf(form);
        // The run must be found, and not at offset 0.
        QVERIFY(lengthAt > 0);
        // char() keeps only the low eight bits, so this writes the low byte of contentBytes + 1
        // over the length's lowest byte.
        layout[lengthAt + 4] = char(contentBytes + 1);
        // The content starts at lengthAt + 5, right after the marker and the four length bytes, so
        // this index is the first byte past the old content.
        layout[lengthAt + 5 + contentBytes] = 'x';
        // pack refuses such details as an ArgumentError, but unpack must refuse a received layout
        // that breaks the limit as a FormatError.
        QVERIFY_THROWS_EXCEPTION(FormatError, (void)envelope::unpack(layout));
    }

    void sealedClipsNeedTheirOwnKey() {
        // What an older client does with a new clip: it names no sender, so such a client
        // opens it as the older form, under the older key, and fails.
        const QJsonValue vector = _vectors[u"sealed"].toArray().at(0);
        QVERIFY_THROWS_EXCEPTION(
            FormatError, (void)test::await(_box->open(remote(vector[u"ciphertext"].toString(),
                                                             vector[u"iv"].toString(),
                                                             vector[u"hash"].toString()))));
    }

    void sizeClasses_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("padded");
        // Each entry is a pair of the raw byte count and the padded length it must map to.
        for (const QJsonValue &pair : _vectors[u"sizeClasses"].toArray()) {
            const qint64 bytes = pair[0].toInteger();
            QTest::newRow(QByteArray::number(bytes).constData()) << bytes << pair[1].toInteger();
        }
    }

    void sizeClasses() {
        QFETCH(qint64, bytes);
        QFETCH(qint64, padded);
        // The vectors fix paddedLength for each recorded size.
        QCOMPARE(sendlimits::paddedLength(bytes), padded);
    }

    void sealedLengthShowsOnlyTheSizeClass_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<ClipDetails>("details");
        QTest::addColumn<qsizetype>("sealedBytes");
        const ClipDetails anna{QStringLiteral("dev-abc123"), QStringLiteral("Anna"), clipkind::text,
                               QString()};
        const ClipDetails longName{QStringLiteral("dev-abc123"),
                                   QStringLiteral("Anna's phone in the kitchen"), clipkind::text,
                                   QString()};
        const ClipDetails picture{QStringLiteral("dev-abc123"), QStringLiteral("Desk"),
                                  clipkind::image, QStringLiteral("image/png")};
        // char(i) keeps the low eight bits, so the 900 bytes run through every byte value; their
        // base64 text is 1,200 characters.
        QByteArray bytes(900, '\0');
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            bytes[i] = char(i);
        }
        // clang-format off
        QTest::newRow("1 character") << QStringLiteral("x") << anna << qsizetype(256);
        QTest::newRow("200 characters") << QString(200, u'y') << anna << qsizetype(256);
        QTest::newRow("200 characters, long device name") << QString(200, u'y') << longName << qsizetype(256);
        QTest::newRow("300 characters") << QString(300, u'y') << anna << qsizetype(512);
        // 900 bytes and the details fit 1 KiB; their 1,200-character text would need 2 KiB.
        QTest::newRow("900-byte image") << QString::fromLatin1(bytes.toBase64()) << picture << qsizetype(1024);
        // The base64 text of 100 KiB is longer than 128 KiB, yet the expected class is 128 KiB, so
        // an image is sized by its decoded bytes, as in the 900-byte row.
        QTest::newRow("image of 100 KiB") << QString::fromLatin1(QByteArray(100 * 1024, 'p').toBase64()) << picture << qsizetype(128 * 1024);
        QTest::newRow("image of 200 KiB") << QString::fromLatin1(QByteArray(200 * 1024, 'p').toBase64()) << picture << qsizetype(256 * 1024);
        // An image clip whose text does not decode as base64 still seals, and lands in the 256
        // class.
        QTest::newRow("image that is not base64") << QStringLiteral("not base64") << picture << qsizetype(256);
        // clang-format on
    }

    void sealedLengthShowsOnlyTheSizeClass() {
        QFETCH(QString, text);
        QFETCH(ClipDetails, details);
        QFETCH(qsizetype, sealedBytes);
        const EncryptedClip sealed = test::await(_box->sealClip(text, details));
        // The sealed clip's map must equal one with every clear field empty, so seal leaves no
        // detail outside the ciphertext.
        QCOMPARE(sealed.toMap(), (EncryptedClip(sealed.ciphertext, sealed.iv, sealed.hash,
                                                QString(), QString(), QString(), QString())
                                      .toMap()));
        // The decoded ciphertext is the padded length plus the 16-byte GCM tag, for example 256 +
        // 16 = 272 for the one-character row.
        QCOMPARE(crypto::decodeBase64Strict(sealed.ciphertext).size(), sealedBytes + 16);
        // remote copies the empty clear fields, so the details compared next come back from the
        // envelope alone.
        const OpenedClip opened = test::await(_box->openClip(remote(sealed)));
        QCOMPARE(opened.text, text);
        QCOMPARE(opened.clip.source, details.source);
        QCOMPARE(opened.clip.device, details.device);
        QCOMPARE(opened.clip.kind, details.kind);
        QCOMPARE(opened.clip.mime, details.mime);
    }

    void sealedDetailsStayWithinWhatReceiversTake_data() {
        QTest::addColumn<ClipDetails>("given");
        QTest::addColumn<ClipDetails>("opened");
        // The name is 254 characters followed by an emoji, which is one code point but two UTF-16
        // units; the expected result drops the emoji whole, never half of its surrogate pair.
        const QString cut = QString(254, u'é');
        const ClipDetails base{QStringLiteral("dev-abc123"), QStringLiteral("Desk"),
                               clipkind::image, QStringLiteral("image/png")};
        ClipDetails longName = base;
        longName.device = cut + QStringLiteral("👋");
        ClipDetails cutName = base;
        cutName.device = cut;
        ClipDetails longMime = base;
        // A 256-character media type is over 255, and the expected result drops it entirely rather
        // than cutting it.
        longMime.mime = QString(256, u'x');
        ClipDetails noMime = base;
        noMime.mime.clear();
        QTest::newRow("name over 255, cut whole") << longName << cutName;
        QTest::newRow("media type over 255, left out") << longMime << noMime;
    }

    void sealedDetailsStayWithinWhatReceiversTake() {
        QFETCH(ClipDetails, given);
        QFETCH(ClipDetails, opened);
        const EncryptedClip sealed = test::await(_box->sealClip(QStringLiteral("content"), given));
        const RemoteClip clip = test::await(_box->openClip(remote(sealed))).clip;
        // The html field is left at its default in both values, so only the four named details are
        // compared.
        QCOMPARE((ClipDetails{clip.source, clip.device, clip.kind, clip.mime}), opened);
    }

    void sealThenOpen_data() {
        QTest::addColumn<QString>("text");
        // Non-ASCII characters, an emoji and a newline check that the text survives encoding both
        // ways.
        QTest::newRow("a short text") << QStringLiteral("Grüße, 👋\nline two");
        // Large clips are handled on a worker.
        QTest::newRow("an image's size") << QString(300'000, u'Q') + QStringLiteral("ü👋");
    }

    void sealThenOpen() {
        QFETCH(QString, text);
        // Sealing the same text twice lets the test compare what stays fixed with what changes on
        // each seal.
        const EncryptedClip a = test::await(_box->seal(text, QStringLiteral("dev-abc123")));
        const EncryptedClip b = test::await(_box->seal(text, QStringLiteral("dev-abc123")));
        // Nothing about the clip in clear: its details are inside the seal.
        QCOMPARE(a.source, QString());
        QCOMPARE(a.device, QString());
        QCOMPARE(a.kind, QString());
        QCOMPARE(a.mime, QString());
        QCOMPARE(test::await(_box->openClip(remote(a))).clip.source, QStringLiteral("dev-abc123"));
        // 44 characters is the standard base64 length of 32 bytes: ceil(32 / 3) * 4 = 44, ending
        // in one '='.
        QCOMPARE(a.hash.size(), 44);
        // Equal hashes but different ciphertexts and ivs: the fingerprint is fixed per key and
        // text, while each seal draws a fresh nonce.
        QCOMPARE(a.hash, b.hash);
        QVERIFY(a.ciphertext != b.ciphertext);
        QVERIFY(a.iv != b.iv);
        // GCM nonces here are 12 bytes.
        QCOMPARE(QByteArray::fromBase64(a.iv.toLatin1()).size(), 12);
        QCOMPARE(test::await(_box->open(remote(a))), text);
        QCOMPARE(test::await(_box->fingerprint(text)), a.hash);
        // A large ciphertext spooled to a file is read back wherever the clip is opened.
        QTemporaryDir spoolDir;
        QVERIFY(spoolDir.isValid());
        const RemoteClip spooled = ClipSpool(spoolDir.path()).spool(remote(a));
        // Whether the spool moves the ciphertext to a file depends only on its length measured
        // against defaultThreshold; either way the clip must open the same.
        QCOMPARE(bool(spooled.spooled), a.ciphertext.size() >= ClipSpool::defaultThreshold);
        QCOMPARE(test::await(_box->open(spooled)), text);
        QCOMPARE(_box->openNow(spooled), text);
        // A batch can mix spooled and inline clips and returns their texts in input order.
        QCOMPARE(test::await(_box->openAll({spooled, remote(b)})), (QStringList{text, text}));
        // What a worker throws reaches the caller as itself.
        RemoteClip forged = remote(a);
        // A hash that is valid for this key but belongs to another text, so decryption succeeds
        // and only the fingerprint check can catch it.
        forged.hash = test::await(_box->fingerprint(QStringLiteral("another text")));
        QVERIFY_THROWS_EXCEPTION(FingerprintMismatch, test::await(_box->open(forged)));
    }

    void keysWithSameBytesShareEverything() {
        // key and same share their bytes through a QR round trip; other differs from key only in
        // the top bit of byte 31.
        const PairingKey key = PairingKey::generate();
        const PairingKey same = PairingKey::fromQrPayload(key.toQrPayload());
        QByteArray otherBytes = key.bytes().view().toByteArray();
        otherBytes[31] = static_cast<char>(otherBytes[31] ^ 0x80);
        const PairingKey other{SecretBytes(otherBytes)};

        const auto box = test::await(key.cryptoBox());
        const auto sameBox = test::await(same.cryptoBox());
        const auto otherBox = test::await(other.cryptoBox());

        // Equal bytes give the same room token, and a single flipped bit gives a different one.
        QCOMPARE(key.roomTokenNow(), same.roomTokenNow());
        QVERIFY(key.roomTokenNow() != other.roomTokenNow());
        const QString text = QStringLiteral("shared");
        QCOMPARE(test::await(box->fingerprint(text)), test::await(sameBox->fingerprint(text)));
        QVERIFY(test::await(box->fingerprint(text)) != test::await(otherBox->fingerprint(text)));

        const EncryptedClip sealed = test::await(box->seal(text, QStringLiteral("dev-1")));
        QCOMPARE(test::await(sameBox->open(remote(sealed))), text);
        // A box from different bytes cannot open the clip, and the failure surfaces as a
        // FormatError.
        QVERIFY_THROWS_EXCEPTION(FormatError, test::await(otherBox->open(remote(sealed))));
    }

    void openRefuses_data() {
        QTest::addColumn<QString>("ciphertext");
        QTest::addColumn<QString>("iv");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QString>("message"); // empty: any FormatError

        const QJsonArray clips = _vectors[u"clips"].toArray();
        const QJsonObject clip = clips.at(0).toObject();
        const QString ct = clip[u"ciphertext"].toString();
        const QString iv = clip[u"iv"].toString();
        const QString hash = clip[u"hash"].toString();
        const QString otherHash = clips.at(1)[u"hash"].toString();
        // The last 16 decoded bytes are the GCM tag, so cipherLength - 17 is the last cipher byte
        // and cipherLength - 16 the first tag byte; with 30 bytes, cipher bytes are 0 to 13 and
        // the tag is 14 to 29.
        const qsizetype cipherLength = QByteArray::fromBase64(ct.toLatin1()).size();
        const QString mismatch = QStringLiteral("clip content does not match its fingerprint");

        // clang-format off
        QTest::newRow("first cipher byte flipped") << flipByte(ct, 0) << iv << hash << QString();
        QTest::newRow("last cipher byte flipped") << flipByte(ct, cipherLength - 17) << iv << hash << QString();
        QTest::newRow("first tag byte flipped") << flipByte(ct, cipherLength - 16) << iv << hash << QString();
        QTest::newRow("last tag byte flipped") << flipByte(ct, cipherLength - 1) << iv << hash << QString();
        QTest::newRow("nonce byte flipped") << ct << flipByte(iv, 5) << hash << QString();
        QTest::newRow("nonce of 8 bytes") << ct << QStringLiteral("AAAAAAAAAAA=") << hash << QString();
        // Fifteen bytes is one short of the 16-byte tag, and an empty field is refused with the
        // same exact message.
        QTest::newRow("15-byte cipher field")
            << QString::fromLatin1(QByteArray(15, 'x').toBase64()) << iv << hash
            << QStringLiteral("ciphertext shorter than GCM MAC");
        QTest::newRow("empty cipher field")
            << QString() << iv << hash << QStringLiteral("ciphertext shorter than GCM MAC");
        QTest::newRow("cipher not base64") << QStringLiteral("!!!!") << iv << hash << QString();
        // The strict decoder takes only the standard base64 alphabet, so the URL-safe form of the
        // same ciphertext is refused.
        QTest::newRow("cipher base64url")
            << QString(ct).replace(u'+', u'-').replace(u'/', u'_') << iv << hash << QString();
        QTest::newRow("iv not base64") << ct << QStringLiteral("é") << hash << QString();
        // These vectors authenticate but decrypt to bytes that are not valid UTF-8, which must be
        // refused rather than turned into replacement characters.
        QTest::newRow("malformed UTF-8") << _vectors[u"badUtf8"][u"ciphertext"].toString()
                                         << _vectors[u"badUtf8"][u"iv"].toString() << hash << QString();
        QTest::newRow("truncated UTF-8 sequence")
            << _vectors[u"truncatedUtf8"][u"ciphertext"].toString()
            << _vectors[u"truncatedUtf8"][u"iv"].toString() << hash << QString();
        // Sealed by the group, but paired with a hash that is not its content's.
        QTest::newRow("another clip's hash") << ct << iv << otherHash << mismatch;
        QTest::newRow("hash with one character changed")
            << ct << iv << QString(hash).replace(0, 1, QChar(hash.at(0) == u'A' ? u'B' : u'A')) << mismatch;
        QTest::newRow("hash in the URL-safe alphabet")
            << clips.at(1)[u"ciphertext"].toString() << iv
            << QString(otherHash).replace(u'+', u'-').replace(u'/', u'_') << mismatch;
        // chopped(1) drops the trailing '='; like the URL-safe and empty forms, this malformed
        // hash is reported as a mismatch, not as bad base64.
        QTest::newRow("hash without its padding") << ct << iv << hash.chopped(1) << mismatch;
        QTest::newRow("empty hash") << ct << iv << QString() << mismatch;
        // clang-format on
    }

    void openRefuses() {
        QFETCH(QString, ciphertext);
        QFETCH(QString, iv);
        QFETCH(QString, hash);
        QFETCH(QString, message);
        const RemoteClip clip = remote(ciphertext, iv, hash);
        // QFAIL returns from the slot, so reaching it means the clip opened; an empty message
        // accepts any FormatError, subclasses included.
        try {
            const QString text = test::await(_box->open(clip));
            QFAIL(qPrintable(QStringLiteral("opened to \"%1\"").arg(text)));
        } catch (const FormatError &error) {
            if (!message.isEmpty()) {
                QCOMPARE(error.message(), message);
            }
        }
        // A batch refuses it the same way, whatever else it holds.
        const RemoteClip good = remote(_vectors[u"clips"].toArray().at(2));
        try {
            (void)test::await(_box->openAll({good, clip, good}));
            QFAIL("a batch opened it");
        } catch (const FormatError &error) {
            if (!message.isEmpty()) {
                QCOMPARE(error.message(), message);
            }
        }
    }

    void fingerprintMismatchIsAnErrorOfItsOwn() {
        // Callers count a forged pairing apart from damage; both stay FormatErrors.
        const QJsonArray clips = _vectors[u"clips"].toArray();
        // Clip 0's content paired with clip 1's hash: decryption succeeds and only the fingerprint
        // differs.
        RemoteClip forged = remote(clips.at(0));
        forged.hash = clips.at(1)[u"hash"].toString();
        // The batch must raise the subclass too, even when a good clip comes first.
        QVERIFY_THROWS_EXCEPTION(FingerprintMismatch, test::await(_box->open(forged)));
        QVERIFY_THROWS_EXCEPTION(FingerprintMismatch,
                                 test::await(_box->openAll({remote(clips.at(1)), forged})));
        RemoteClip damaged = remote(clips.at(0));
        // Damaging the cipher must fail as a plain FormatError; the FingerprintMismatch handler
        // comes first because a handler for the base class would otherwise catch the subclass.
        damaged.ciphertext = flipByte(QString::fromLatin1(damaged.ciphertext), 0).toLatin1();
        try {
            (void)test::await(_box->open(damaged));
            QFAIL("opened a damaged clip");
        } catch (const FingerprintMismatch &) {
            QFAIL("damage reported as a fingerprint mismatch");
        } catch (const FormatError &) {
        }
    }

    void openAllKeepsOrder() {
        QList<RemoteClip> clips;
        QStringList expected;
        for (const QJsonValue &value : _vectors[u"clips"].toArray()) {
            clips.append(remote(value));
            expected.append(value[u"plaintext"].toString());
        }
        // Texts come back in the same order as the clips.
        QCOMPARE(test::await(_box->openAll(clips)), expected);
    }

    void openAllOfNothingStartsNoWorker() {
        // An empty batch must be finished at once, without waiting on the event loop.
        auto task = _box->openAll({});
        // A batch that needed a worker could not be finished before the event loop ran.
        QVERIFY(task.isReady());
        QCOMPARE(test::await(std::move(task)), QStringList());
    }

    void openAllFailsAsAWhole() {
        const QJsonObject good = _vectors[u"clips"].toArray().at(0).toObject();
        const RemoteClip ok = remote(good);
        const RemoteClip damaged = remote(flipByte(good[u"ciphertext"].toString(), 2),
                                          good[u"iv"].toString(), good[u"hash"].toString());
        // One damaged clip among good ones fails the whole batch; no partial list is returned.
        QVERIFY_THROWS_EXCEPTION(FormatError, test::await(_box->openAll({ok, damaged, ok})));
    }

    // A plaintext this holder alone has is overwritten; one shared with another holder
    // is still that holder's content and stays as it is.
    void wipeOverwritesOnlyWhatIsHeldAlone() {
        QByteArray bytes("plain bytes");
        // detach gives this object a buffer it alone holds, which is the case where wipe
        // overwrites.
        bytes.detach();
        crypto::wipe(bytes);
        // Wiping keeps the length and zeroes every byte: 11 bytes in, 11 zero bytes out.
        QCOMPARE(bytes, QByteArray(11, '\0'));

        QString text = QStringLiteral("plain text");
        text.detach();
        crypto::wipe(text);
        QCOMPARE(text, QString(10, QChar(0)));

        QByteArray sharedBytes("shared bytes");
        // The copy shares the buffer implicitly; afterwards both must still read the original
        // bytes, so wipe neither zeroes a shared buffer nor leaves this object with a different
        // value.
        const QByteArray otherBytes = sharedBytes;
        crypto::wipe(sharedBytes);
        QCOMPARE(otherBytes, QByteArray("shared bytes"));
        QCOMPARE(sharedBytes, otherBytes);

        QString sharedText = QString::fromLatin1("shared text");
        const QString otherText = sharedText;
        // The same holds for QString: a shared buffer keeps its content in both objects.
        crypto::wipe(sharedText);
        QCOMPARE(otherText, QStringLiteral("shared text"));
        QCOMPARE(sharedText, otherText);
    }

    void base64AgreesWithQt() {
        // Lengths 0 to 39 cover every remainder modulo 3, and so every padding form, including the
        // empty string.
        for (int length = 0; length < 40; ++length) {
            const QByteArray bytes = crypto::randomBytes(length);
            const QString encoded = crypto::encodeBase64(bytes);
            QCOMPARE(encoded, QString::fromLatin1(bytes.toBase64()));
            QCOMPARE(crypto::decodeBase64Strict(encoded), bytes);
            // The QByteArrayView overload must decode exactly like the QString one.
            QCOMPARE(crypto::decodeBase64Strict(QByteArrayView(encoded.toLatin1())), bytes);
        }
    }

    void base64Refuses_data() {
        QTest::addColumn<QString>("text");
        // Each row is text that Qt's lenient decoder might accept but the strict decoder must
        // refuse.
        QTest::newRow("length not a multiple of four") << QStringLiteral("QUJD\x0a");
        QTest::newRow("padding dropped") << QStringLiteral("QUI");
        QTest::newRow("padding inside") << QStringLiteral("QU=DQUJD");
        QTest::newRow("three padding characters") << QStringLiteral("Q===");
        QTest::newRow("only padding") << QStringLiteral("====");
        QTest::newRow("url-safe alphabet") << QStringLiteral("ab-_");
        QTest::newRow("white space") << QStringLiteral("QU D");
        QTest::newRow("beyond ASCII") << QStringLiteral("QUJé");
        // fromUtf16 with an explicit length of 4 keeps the trailing NUL in the string.
        QTest::newRow("NUL") << QString::fromUtf16(u"QUJ\0", 4);
    }

    void base64Refuses() {
        QFETCH(QString, text);
        QVERIFY_THROWS_EXCEPTION(FormatError, (void)crypto::decodeBase64Strict(text));
    }

    void masterKeyLength_data() {
        QTest::addColumn<int>("length");
        QTest::newRow("31") << 31;
        QTest::newRow("33") << 33;
        QTest::newRow("0") << 0;
    }

    void masterKeyLength() {
        QFETCH(int, length);
        try {
            (void)test::await(AesGcmCryptoBox::fromMasterKey(SecretBytes(QByteArray(length, 'k'))));
            QFAIL("accepted a key of the wrong length");
        } catch (const ArgumentError &error) {
            QCOMPARE(error.message(),
                     QStringLiteral("master key must be 32 bytes, got %1").arg(length));
        }
    }
};

// Creates a QCoreApplication without a GUI and runs every private slot; the .moc include is needed
// because this Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestAesGcmCryptoBox)
#include "tst_aes_gcm_crypto_box.moc"
