// Which clips may be pinned, and what a pin carries to the pins room.
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/history/pins.h"
#include "core/pairing/pairing_key.h"

#include <QTest>

using namespace dovrel;

namespace {

RemoteClip clipWithHash(const QString &hash, qint64 micros = 1) {
    return RemoteClip(QStringLiteral("c2VhbGVk"), QStringLiteral("aXY="), hash, QString(),
                      QString(), clipkind::text, QString(), Timestamp::fromMicros(micros));
}

QList<RemoteClip> pinsNamed(int count) {
    QList<RemoteClip> clips;
    for (int i = 0; i < count; ++i) {
        clips.append(clipWithHash(QStringLiteral("h%1").arg(i), i + 1));
    }
    return clips;
}

} // namespace

class TestPins : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refusals_data() {
        QTest::addColumn<int>("pinned");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<QString>("outcome"); // "pin", "already" or "full"
        const int full = int(pins::maxPinned);
        // clang-format off
        QTest::newRow("none pinned")           << 0        << QStringLiteral("new") << QStringLiteral("pin");
        QTest::newRow("room for one more")     << full - 1 << QStringLiteral("new") << QStringLiteral("pin");
        QTest::newRow("pinned already")        << 3        << QStringLiteral("h1")  << QStringLiteral("already");
        QTest::newRow("full")                  << full     << QStringLiteral("new") << QStringLiteral("full");
        // Pinning again what is pinned is no failure, full or not.
        QTest::newRow("full, pinned already")  << full     << QStringLiteral("h0")  << QStringLiteral("already");
        // clang-format on
    }

    void refusals() {
        QFETCH(int, pinned);
        QFETCH(QString, hash);
        QFETCH(QString, outcome);
        const auto refusal = pins::refusalFor(pinsNamed(pinned), hash);
        if (outcome == QLatin1String("pin")) {
            QVERIFY(!refusal);
            return;
        }
        QVERIFY(refusal);
        QCOMPARE(refusal->alreadyPinned, outcome == QLatin1String("already"));
        if (outcome == QLatin1String("full")) {
            QVERIFY2(refusal->message.contains(QString::number(pins::maxPinned)),
                     qPrintable(refusal->message));
        }
    }

    // The pin is the clip as the history holds it: it opens to the same text and
    // details, and keeps the hash that unpinning and the history go by.
    void pinnedCopyOpensAsTheClip() {
        const PairingKey key = PairingKey::generate();
        const auto box = AesGcmCryptoBox::fromMasterKeySync(key.bytes());
        const EncryptedClip sealed =
            box->sealNow(QStringLiteral("kept for good"),
                         ClipDetails{QStringLiteral("dev-desk01"), QStringLiteral("Desk"),
                                     QStringLiteral("text"), QString()});
        const RemoteClip inHistory(sealed.ciphertext, sealed.iv, sealed.hash, sealed.source,
                                   sealed.device, sealed.kind, sealed.mime,
                                   Timestamp::fromMicros(5));
        const EncryptedClip pin = pins::pinnedCopy(inHistory);
        QCOMPARE(pin, sealed);
        const RemoteClip inPins(pin.ciphertext, pin.iv, pin.hash, pin.source, pin.device, pin.kind,
                                pin.mime, Timestamp::fromMicros(9));
        const OpenedClip opened = box->openClipNow(inPins);
        QCOMPARE(opened.text, QStringLiteral("kept for good"));
        QCOMPARE(opened.clip.device, QStringLiteral("Desk"));
        QCOMPARE(opened.clip.source, QStringLiteral("dev-desk01"));
    }
};

QTEST_GUILESS_MAIN(TestPins)
#include "tst_pins.moc"
