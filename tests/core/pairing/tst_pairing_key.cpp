/*
 * Checks PairingKey: its room tokens against known answers in a shared vectors file, the round
 * trip of a generated key through its QR text, and which pasted payloads are accepted or refused
 * and with what error. The awaited and the immediate token calls must agree. A refused payload
 * raises ArgumentError when it decodes to the wrong number of bytes and FormatError when it does
 * not decode at all.
 */
#include "core/models/errors.h"
#include "core/pairing/pairing_key.h"
#include "support/await.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace dovrel;

class TestPairingKey : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void roomTokenKnownAnswer() {
        // The directory macro is a string literal joined to the path at compile time, and the
        // vectors sit beside the crypto tests.
        QFile file(QStringLiteral(DOVREL_TEST_SOURCE_DIR "/../crypto/vectors.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonObject vectors = QJsonDocument::fromJson(file.readAll()).object();
        const PairingKey key = PairingKey::fromQrPayload(vectors[u"masterKey"].toString());
        const QString token = test::await(key.roomToken());
        QCOMPARE(token, vectors[u"roomToken"].toString());
        // The pins room token is checked against its own expected value in the vectors file.
        const QString pins = test::await(key.pinsRoomToken());
        QCOMPARE(pins, vectors[u"pinsRoomToken"].toString());
        // The immediate form must give the same token as the awaited one.
        QCOMPARE(key.pinsRoomTokenNow(), pins);
    }

    void generatedKeyRoundTrips() {
        const PairingKey key = PairingKey::generate();
        const QString payload = key.toQrPayload();
        // A 32-byte key in padded base64 is 44 characters, and the room token has the same length.
        QCOMPARE(payload.size(), 44);
        QCOMPARE(PairingKey::fromQrPayload(payload).bytes(), key.bytes());
        // Two generated keys must differ.
        QVERIFY(!(PairingKey::generate().bytes() == key.bytes()));

        const QString token = key.roomTokenNow();
        QCOMPARE(token.size(), 44);
        // The token is padded, yet it has no + or /, as the URL-safe base64 alphabet would give.
        QVERIFY(token.endsWith(u'='));
        QVERIFY(!token.contains(u'+'));
        QVERIFY(!token.contains(u'/'));
    }

    void payloads_data() {
        QTest::addColumn<QString>("payload");
        // An empty error means accepted, "format" means a FormatError is expected, and any other
        // text is the exact ArgumentError message.
        QTest::addColumn<QString>("error"); // empty: accepted; "format" or the argument message

        const QString valid = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
        // clang-format off
        QTest::newRow("plain")              << valid                                  << QString();
        // Blanks around the payload and a trailing CR LF are trimmed before decoding.
        QTest::newRow("surrounding blanks") << QStringLiteral("  ") + valid + QStringLiteral(" \t") << QString();
        QTest::newRow("trailing newline")   << valid + QStringLiteral("\r\n")           << QString();
        // 31 and 33 bytes decode as base64 but are the wrong length, so they raise an argument
        // error that names the byte count.
        QTest::newRow("31 bytes")           << QString::fromLatin1(QByteArray(31, 'a').toBase64()) << QStringLiteral("master key must be 32 bytes, got 31");
        QTest::newRow("33 bytes")           << QString::fromLatin1(QByteArray(33, 'a').toBase64()) << QStringLiteral("master key must be 32 bytes, got 33");
        // Empty text decodes to zero bytes, which gives an argument error rather than a format
        // error.
        QTest::newRow("empty")              << QString()                              << QStringLiteral("master key must be 32 bytes, got 0");
        QTest::newRow("not base64")         << QStringLiteral("this is not a key at all, friend!!!!!!!!!!!!") << QStringLiteral("format");
        // A blank inside the text is not trimmed and makes it invalid base64.
        QTest::newRow("inner blank")        << valid.left(20) + QStringLiteral(" ") + valid.mid(20) << QStringLiteral("format");
        // Without its last padding character the payload is refused as malformed.
        QTest::newRow("padding dropped")    << valid.chopped(1)                       << QStringLiteral("format");
        // clang-format on
    }

    void payloads() {
        QFETCH(QString, payload);
        QFETCH(QString, error);
        try {
            const PairingKey key = PairingKey::fromQrPayload(payload);
            QVERIFY2(error.isEmpty(), "accepted a bad payload");
            // An accepted key writes back exactly the trimmed input.
            QCOMPARE(key.toQrPayload(), payload.trimmed());
        } catch (const ArgumentError &e) {
            QCOMPARE(e.message(), error);
        } catch (const FormatError &e) {
            QCOMPARE(QStringLiteral("format"), error);
            // The message must not echo what the user typed: it may be a key.
            QVERIFY(!e.message().contains(payload.trimmed().left(8)));
        }
    }
};

QTEST_GUILESS_MAIN(TestPairingKey)
#include "tst_pairing_key.moc"
