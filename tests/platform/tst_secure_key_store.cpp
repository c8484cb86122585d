#include "core/models/errors.h"
#include "platform/secure_key_store.h"
#include "support/await.h"

#include <QTest>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

using namespace dovrel;

namespace {

/// The raw text of the entry, read past the store, to see what it really holds.
std::optional<QString> rawEntry(const QString &service) {
    QKeychain::ReadPasswordJob job(service);
    job.setAutoDelete(false);
    job.setKey(SecureKeyStore::entry);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    if (job.error() == QKeychain::EntryNotFound) {
        return std::nullopt;
    }
    if (job.error() != QKeychain::NoError) {
        qFatal("keychain read failed: %s", qPrintable(job.errorString()));
    }
    return job.textData();
}

void writeRawEntry(const QString &service, const QString &text) {
    QKeychain::WritePasswordJob job(service);
    job.setAutoDelete(false);
    job.setKey(SecureKeyStore::entry);
    job.setTextData(text);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    QCOMPARE(job.error(), QKeychain::NoError);
}

} // namespace

/// Runs against the session's real secret service (scripts/test-session.sh), under a
/// service name of its own so it never touches the application's entry.
class TestSecureKeyStore : public QObject {
    Q_OBJECT

    const QString _service =
        QStringLiteral("Dovrel-test-%1").arg(QCoreApplication::applicationPid());
    SecureKeyStore _store{_service};

private Q_SLOTS:
    void init() { test::await(_store.remove()); }
    void cleanupTestCase() { test::await(_store.remove()); }

    void saveLoadRemove() {
        QCOMPARE(test::await(_store.load()).has_value(), false);

        const PairingKey key = PairingKey::generate();
        test::await(_store.save(key));
        // The entry holds exactly the QR payload.
        QCOMPARE(rawEntry(_service), std::optional(key.toQrPayload()));
        const std::optional<PairingKey> loaded = test::await(_store.load());
        QVERIFY(loaded);
        QVERIFY(loaded->bytes() == key.bytes());

        // Saving again replaces the key.
        const PairingKey other = PairingKey::generate();
        test::await(_store.save(other));
        QVERIFY(test::await(_store.load())->bytes() == other.bytes());

        test::await(_store.remove());
        QCOMPARE(test::await(_store.load()).has_value(), false);
        QCOMPARE(rawEntry(_service), std::nullopt);
        // Removing what is not there is not an error.
        test::await(_store.remove());
    }

    void storedTextThatIsNoKeyFails_data() {
        QTest::addColumn<QString>("stored");
        QTest::newRow("not base64") << QStringLiteral("not a key at all");
        QTest::newRow("31 bytes") << QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==");
    }

    void storedTextThatIsNoKeyFails() {
        QFETCH(QString, stored);
        writeRawEntry(_service, stored);
        QVERIFY_THROWS_EXCEPTION(Error, test::await(_store.load()));
    }
};

QTEST_GUILESS_MAIN(TestSecureKeyStore)
#include "tst_secure_key_store.moc"
