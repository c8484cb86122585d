#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/crypto/primitives.h"
#include "core/models/errors.h"
#include "core/pairing/pairing_key.h"
#include "support/await.h"

#include <QCoroTask>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace dovrel;

namespace {

QJsonObject vectors() {
    QFile file(QStringLiteral(DOVREL_TEST_SOURCE_DIR "/vectors.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("cannot read vectors.json");
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

RemoteClip remote(const QString &ciphertext, const QString &iv) {
    return RemoteClip(ciphertext, iv, QStringLiteral("h"), QStringLiteral("dev-aaaaaa"), QString(),
                      clipkind::text, QString(), Timestamp::now());
}

std::shared_ptr<const CryptoBox> boxOf(const QString &payload) {
    return test::await(PairingKey::fromQrPayload(payload).cryptoBox());
}

QString flipByte(const QString &base64, qsizetype index) {
    QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
    bytes[index] = static_cast<char>(bytes[index] ^ 0x01);
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

class TestAesGcmCryptoBox : public QObject {
    Q_OBJECT

    QJsonObject _vectors = vectors();
    std::shared_ptr<const CryptoBox> _box = boxOf(_vectors[u"masterKey"].toString());

private Q_SLOTS:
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
        QCOMPARE(test::await(_box->open(remote(ciphertext, iv))), plaintext);
        QCOMPARE(test::await(_box->fingerprint(plaintext)), hash);
    }

    void sealThenOpen() {
        const QString text = QStringLiteral("Grüße, 👋\nline two");
        const EncryptedClip a = test::await(_box->seal(text, QStringLiteral("dev-abc123")));
        const EncryptedClip b = test::await(_box->seal(text, QStringLiteral("dev-abc123")));
        QCOMPARE(a.source, QStringLiteral("dev-abc123"));
        QCOMPARE(a.device, QString());
        QCOMPARE(a.kind, QStringLiteral("text"));
        QCOMPARE(a.mime, QString());
        QCOMPARE(a.hash.size(), 44);
        QCOMPARE(a.hash, b.hash);
        QVERIFY(a.ciphertext != b.ciphertext);
        QVERIFY(a.iv != b.iv);
        QCOMPARE(QByteArray::fromBase64(a.iv.toLatin1()).size(), 12);
        QCOMPARE(test::await(_box->open(remote(a.ciphertext, a.iv))), text);
    }

    void keysWithSameBytesShareEverything() {
        const PairingKey key = PairingKey::generate();
        const PairingKey same = PairingKey::fromQrPayload(key.toQrPayload());
        QByteArray otherBytes = key.bytes().view().toByteArray();
        otherBytes[31] = static_cast<char>(otherBytes[31] ^ 0x80);
        const PairingKey other{SecretBytes(otherBytes)};

        const auto box = test::await(key.cryptoBox());
        const auto sameBox = test::await(same.cryptoBox());
        const auto otherBox = test::await(other.cryptoBox());

        QCOMPARE(key.roomTokenNow(), same.roomTokenNow());
        QVERIFY(key.roomTokenNow() != other.roomTokenNow());
        const QString text = QStringLiteral("shared");
        QCOMPARE(test::await(box->fingerprint(text)), test::await(sameBox->fingerprint(text)));
        QVERIFY(test::await(box->fingerprint(text)) != test::await(otherBox->fingerprint(text)));

        const EncryptedClip sealed = test::await(box->seal(text, QStringLiteral("dev-1")));
        QCOMPARE(test::await(sameBox->open(remote(sealed.ciphertext, sealed.iv))), text);
        QVERIFY_THROWS_EXCEPTION(FormatError,
                                 test::await(otherBox->open(remote(sealed.ciphertext, sealed.iv))));
    }

    void openRefuses_data() {
        QTest::addColumn<QString>("ciphertext");
        QTest::addColumn<QString>("iv");
        QTest::addColumn<QString>("message"); // empty: any FormatError

        const QJsonObject clip = _vectors[u"clips"].toArray().at(0).toObject();
        const QString ct = clip[u"ciphertext"].toString();
        const QString iv = clip[u"iv"].toString();
        const qsizetype cipherLength = QByteArray::fromBase64(ct.toLatin1()).size();

        QTest::newRow("first cipher byte flipped") << flipByte(ct, 0) << iv << QString();
        QTest::newRow("last cipher byte flipped")
            << flipByte(ct, cipherLength - 17) << iv << QString();
        QTest::newRow("first tag byte flipped")
            << flipByte(ct, cipherLength - 16) << iv << QString();
        QTest::newRow("last tag byte flipped") << flipByte(ct, cipherLength - 1) << iv << QString();
        QTest::newRow("nonce byte flipped") << ct << flipByte(iv, 5) << QString();
        QTest::newRow("nonce of 8 bytes") << ct << QStringLiteral("AAAAAAAAAAA=") << QString();
        QTest::newRow("15-byte cipher field")
            << QString::fromLatin1(QByteArray(15, 'x').toBase64()) << iv
            << QStringLiteral("ciphertext shorter than GCM MAC");
        QTest::newRow("empty cipher field")
            << QString() << iv << QStringLiteral("ciphertext shorter than GCM MAC");
        QTest::newRow("cipher not base64") << QStringLiteral("!!!!") << iv << QString();
        QTest::newRow("cipher base64url")
            << QString(ct).replace(u'+', u'-').replace(u'/', u'_') << iv << QString();
        QTest::newRow("iv not base64") << ct << QStringLiteral("é") << QString();
        QTest::newRow("malformed UTF-8") << _vectors[u"badUtf8"][u"ciphertext"].toString()
                                         << _vectors[u"badUtf8"][u"iv"].toString() << QString();
        QTest::newRow("truncated UTF-8 sequence")
            << _vectors[u"truncatedUtf8"][u"ciphertext"].toString()
            << _vectors[u"truncatedUtf8"][u"iv"].toString() << QString();
    }

    void openRefuses() {
        QFETCH(QString, ciphertext);
        QFETCH(QString, iv);
        QFETCH(QString, message);
        try {
            const QString text = test::await(_box->open(remote(ciphertext, iv)));
            QFAIL(qPrintable(QStringLiteral("opened to \"%1\"").arg(text)));
        } catch (const FormatError &error) {
            if (!message.isEmpty()) {
                QCOMPARE(error.message(), message);
            }
        }
    }

    void openAllKeepsOrder() {
        QList<RemoteClip> clips;
        QStringList expected;
        for (const QJsonValue &value : _vectors[u"clips"].toArray()) {
            clips.append(remote(value[u"ciphertext"].toString(), value[u"iv"].toString()));
            expected.append(value[u"plaintext"].toString());
        }
        QCOMPARE(test::await(_box->openAll(clips)), expected);
    }

    void openAllOfNothingStartsNoWorker() {
        auto task = _box->openAll({});
        // A batch that needed a worker could not be finished before the event loop ran.
        QVERIFY(task.isReady());
        QCOMPARE(test::await(std::move(task)), QStringList());
    }

    void openAllFailsAsAWhole() {
        const QJsonObject good = _vectors[u"clips"].toArray().at(0).toObject();
        const RemoteClip ok = remote(good[u"ciphertext"].toString(), good[u"iv"].toString());
        const RemoteClip damaged =
            remote(flipByte(good[u"ciphertext"].toString(), 2), good[u"iv"].toString());
        QVERIFY_THROWS_EXCEPTION(FormatError, test::await(_box->openAll({ok, damaged, ok})));
    }

    void base64AgreesWithQt() {
        for (int length = 0; length < 40; ++length) {
            const QByteArray bytes = crypto::randomBytes(length);
            const QString encoded = crypto::encodeBase64(bytes);
            QCOMPARE(encoded, QString::fromLatin1(bytes.toBase64()));
            QCOMPARE(crypto::decodeBase64Strict(encoded), bytes);
            QCOMPARE(crypto::decodeBase64Strict(QByteArrayView(encoded.toLatin1())), bytes);
        }
    }

    void base64Refuses_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("length not a multiple of four") << QStringLiteral("QUJD\x0a");
        QTest::newRow("padding dropped") << QStringLiteral("QUI");
        QTest::newRow("padding inside") << QStringLiteral("QU=DQUJD");
        QTest::newRow("three padding characters") << QStringLiteral("Q===");
        QTest::newRow("only padding") << QStringLiteral("====");
        QTest::newRow("url-safe alphabet") << QStringLiteral("ab-_");
        QTest::newRow("white space") << QStringLiteral("QU D");
        QTest::newRow("beyond ASCII") << QStringLiteral("QUJé");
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

QTEST_GUILESS_MAIN(TestAesGcmCryptoBox)
#include "tst_aes_gcm_crypto_box.moc"
