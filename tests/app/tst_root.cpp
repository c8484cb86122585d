/*
 * Tests Root's start-up and pairing states against a key store in memory, a settings file per run
 * and a loopback relay. makeRoot builds a Root whose controller factory counts the controllers it
 * makes and wires each to the fake clipboard, the shared preferences and a WebSocket store on the
 * loopback room. init gives every test a new settings file, a new room and an empty, working key
 * store, so no device id or key carries from one test into the next. A Root starts in Booting,
 * bootstrap moves it to Unpaired or Paired, and onPaired and onUnpair switch between those two.
 */
#include "app/clip_controller.h"
#include "app/root.h"
#include "core/models/errors.h"
#include "platform/device_id.h"
#include "platform/fake_clipboard.h"
#include "platform/secure_key_store.h"
#include "support/await.h"
#include "support/loopback_relay.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

namespace {

/// A key store in memory; it can hold a broken entry or refuse to work.
class MemoryKeyStore final : public SecureKeyStore {
public:
    // Throws when unavailable, returns nothing when empty, and otherwise parses the stored QR
    // payload, so a malformed entry fails in fromQrPayload.
    QCoro::Task<std::optional<PairingKey>> load() const override {
        if (unavailable) {
            throw KeyStoreError(QStringLiteral("no secret service"));
        }
        if (!entry) {
            co_return std::nullopt;
        }
        co_return PairingKey::fromQrPayload(*entry);
    }
    QCoro::Task<> save(PairingKey key) const override {
        if (unavailable) {
            throw KeyStoreError(QStringLiteral("no secret service"));
        }
        // Stores the payload form, which tests compare against key.toQrPayload().
        entry = key.toQrPayload();
        co_return;
    }
    QCoro::Task<> remove() const override {
        // Unlike load and save, remove works even while unavailable.
        entry.reset();
        co_return;
    }
    // Mutable because the overrides are const member functions.
    mutable std::optional<QString> entry;
    bool unavailable = false;
};

} // namespace

class TestRoot : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    test::FakeClipboard _clipboard;
    std::shared_ptr<SettingsPreferences> _prefs;
    std::unique_ptr<test::LoopbackRoom> _room;
    MemoryKeyStore _keys;
    // Counts factory calls, so a test can show that no controller was started.
    int _controllersMade = 0;
    // Numbers each run's settings file, so every test starts on a new file in the temporary
    // directory.
    int _runs = 0;

    std::unique_ptr<Root> makeRoot() {
        return std::make_unique<Root>(_keys, _prefs, [this](QString id) {
            ++_controllersMade;
            ClipController::Dependencies deps;
            deps.clipboard = &_clipboard;
            deps.preferences = _prefs;
            deps.deviceName = []() -> QCoro::Task<QString> { co_return QStringLiteral("Test"); };
            // Reads _room when the store is made, so the store uses the room that init made for
            // the current test.
            deps.storeFactory = [this](QString token) {
                return std::make_unique<WebSocketClipStore>(token, _room->factory());
            };
            return std::make_unique<ClipController>(id, deps);
        });
    }

private Q_SLOTS:
    void init() {
        _prefs = std::make_shared<SettingsPreferences>(
            _dir.filePath(QStringLiteral("p%1.conf").arg(++_runs)));
        _room = std::make_unique<test::LoopbackRoom>();
        _keys.entry.reset();
        _keys.unavailable = false;
        _controllersMade = 0;
    }

    void freshStartPairsAndUnpairs() {
        auto root = makeRoot();
        QCOMPARE(root->state(), Root::State::Booting);
        test::await(root->bootstrap());
        QCOMPARE(root->state(), Root::State::Unpaired);
        // No device id until the first pairing.
        QVERIFY(!_prefs->getString(deviceIdKey).has_value());

        const PairingKey key = PairingKey::generate();
        test::await(root->onPaired(key));
        QCOMPARE(root->state(), Root::State::Paired);
        QVERIFY(root->controller() && root->controller()->ready());
        QCOMPARE(_keys.entry, std::optional(key.toQrPayload()));
        const QString id = *_prefs->getString(deviceIdKey);
        // An id is dev- followed by six lowercase letters or digits.
        QVERIFY(QRegularExpression(QStringLiteral("^dev-[0-9a-z]{6}$")).match(id).hasMatch());

        // The next start goes straight to the home screen.
        auto next = makeRoot();
        test::await(next->bootstrap());
        QCOMPARE(next->state(), Root::State::Paired);
        // A restart reuses the id saved at first pairing.
        QCOMPARE(next->controller()->deviceId(), id);

        test::await(next->onUnpair());
        QCOMPARE(next->state(), Root::State::Unpaired);
        QCOMPARE(next->controller(), nullptr);
        QVERIFY(!_keys.entry.has_value());
        test::await(next->onPaired(PairingKey::generate()));
        // Pairing again after unpairing reuses the stored id: unpairing removes the key from the
        // key store but leaves the device id in the preferences.
        QCOMPARE(next->controller()->deviceId(), id);
    }

    void unusableKeyStoreEndsOnThePairingPage_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("unavailable");
        QTest::newRow("entry is not a key") << QStringLiteral("garbage") << false;
        // Valid base64 that decodes to 31 bytes, which the key parser refuses.
        QTest::newRow("entry of 31 bytes")
            << QString::fromLatin1(QByteArray(31, 'k').toBase64()) << false;
        QTest::newRow("no secret service") << QString() << true;
    }

    void unusableKeyStoreEndsOnThePairingPage() {
        QFETCH(QString, entry);
        QFETCH(bool, unavailable);
        // An empty entry column stands for a key store with nothing in it.
        if (!entry.isEmpty()) {
            _keys.entry = entry;
        }
        _keys.unavailable = unavailable;
        auto root = makeRoot();
        QSignalSpy changes(root.get(), &Root::stateChanged);
        test::await(root->bootstrap());
        QCOMPARE(root->state(), Root::State::Unpaired);
        // Exactly one change, from Booting to Unpaired, with no state in between.
        QCOMPARE(changes.size(), 1);
        // What was stored is left for the next start.
        QCOMPARE(_keys.entry, entry.isEmpty() ? std::nullopt : std::optional(entry));
    }

    void pairingErrorsReachThePairingPage() {
        _keys.unavailable = true;
        auto root = makeRoot();
        test::await(root->bootstrap());
        // Saving fails too: the caller hears of it and nothing starts.
        QVERIFY_THROWS_EXCEPTION(KeyStoreError,
                                 test::await(root->onPaired(PairingKey::generate())));
        QCOMPARE(root->state(), Root::State::Unpaired);
        // The failed save leaves the factory uncalled, so no controller runs on an unsaved key.
        QCOMPARE(_controllersMade, 0);
    }
};

QTEST_MAIN(TestRoot)
#include "tst_root.moc"
