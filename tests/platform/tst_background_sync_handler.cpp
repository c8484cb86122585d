/*
 * Tests BackgroundSyncHandler with its outside dependencies replaced: a FakeClipboard, an
 * in-process loopback relay room, a clock the test moves by hand, and a singleShot that only
 * records timers. advance moves the clock and fires the recorded timers that have come due, so the
 * handler's delays are checked to the millisecond without waiting. A second WebSocketClipStore in
 * the same room plays another device, and roomTexts opens what reached the relay with the group's
 * box. Each test starts from init with a fresh folder, room, clipboard, preferences and queue. It
 * usually calls startRunning, then drives the handler through onReceiveData, onRepeatEvent and
 * onDestroy.
 */
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/pairing/pairing_key.h"
#include "core/state/state_store.h"
#include "platform/device_id.h"
#include "platform/fake_clipboard.h"
#include "platform/foreground_service.h"
#include "support/await.h"
#include "support/images.h"
#include "support/loopback_relay.h"

#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using namespace std::chrono_literals;

namespace {

// The group's key as a QR payload. Handler, peer and _box all derive from it, so they share one
// room and can open each other's clips.
const QString keyPayload = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

// A timer the handler asked for: when it falls due on the test clock, and what to run then.
struct Scheduled {
    Timestamp due;
    std::function<void()> fire;
};

} // namespace

class TestBackgroundSyncHandler : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    Timestamp _start;
    // The test clock. The handler, its stores, the room and the queue all read this value, and
    // only init and advance change it.
    Timestamp _now;
    std::unique_ptr<test::LoopbackRoom> _room;
    std::unique_ptr<test::FakeClipboard> _clipboard;
    std::shared_ptr<SettingsPreferences> _prefs;
    std::unique_ptr<ClipQueue> _queue;
    std::shared_ptr<const AesGcmCryptoBox> _box =
        AesGcmCryptoBox::fromMasterKeySync(PairingKey::fromQrPayload(keyPayload).bytes());
    std::unique_ptr<WebSocketClipStore> _peer;
    std::unique_ptr<BackgroundSyncHandler> _handler;
    // Timers not yet fired; _delays keeps every delay ever asked for, whether fired or not.
    QList<Scheduled> _scheduled;
    QList<std::chrono::milliseconds> _delays;
    // Set to false to make loadKey find no key; _keyLoads counts how often the handler asked for
    // one.
    bool _hasKey = true;
    int _keyLoads = 0;

    QString shotsDir() const { return _dir->filePath(QStringLiteral("shots")); }
    QString queueDir() const { return _dir->filePath(QStringLiteral("queue")); }

    void makeHandler() {
        BackgroundSyncHandler::Dependencies deps;
        deps.clipboard = _clipboard.get();
        deps.loadKey = [this]() -> QCoro::Task<std::optional<PairingKey>> {
            ++_keyLoads;
            if (!_hasKey) {
                co_return std::nullopt;
            }
            co_return PairingKey::fromQrPayload(keyPayload);
        };
        deps.preferences = _prefs;
        // Each store the handler opens goes through the loopback room and reads the same test
        // clock.
        deps.storeFactory = [this](QString token) {
            WebSocketClipStore::Options options;
            options.clock = [this] { return _now; };
            return std::make_unique<WebSocketClipStore>(token, _room->factory(), options);
        };
        deps.clock = [this] { return _now; };
        // No real timer is started: the callback waits in _scheduled until advance reaches its due
        // time.
        deps.singleShot = [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            _delays.append(delay);
            _scheduled.append(Scheduled{_now + delay, std::move(fire)});
        };
        // The device name the handler puts into the clips it sends, checked as "Server" in the
        // room.
        deps.deviceName = []() -> QCoro::Task<QString> { co_return QStringLiteral("Server"); };
        deps.queue = _queue.get();
        // Only this folder is scanned for screenshots.
        deps.screenshotDirectories = QStringList{shotsDir()};
        _handler = std::make_unique<BackgroundSyncHandler>(std::move(deps));
    }

    /// Moves the clock on and fires what has come due, in order.
    void advance(std::chrono::microseconds by) {
        _now = _now + by;
        // The sort is stable, so timers due at the same moment fire in the order they were asked
        // for.
        std::stable_sort(_scheduled.begin(), _scheduled.end(),
                         [](const Scheduled &a, const Scheduled &b) { return a.due < b.due; });
        // Each timer is taken out before its callback runs, so a callback that schedules again
        // adds a new entry instead of firing itself twice.
        while (!_scheduled.isEmpty() && _scheduled.front().due <= _now) {
            Scheduled next = _scheduled.takeFirst();
            next.fire();
        }
    }

    // Waits until the handler has loaded the key and runs, then until the peer is connected.
    void startRunning() {
        _handler->onStart();
        QTRY_VERIFY(_handler->isRunning());
        QTRY_VERIFY(_peer->isConnected());
        QTRY_COMPARE(_room->clips.size(), 0); // joined
    }

    /// Another device of the group sends a text; waits until the relay has it.
    void peerSends(const QString &text) {
        // Waits on the relay's message count, so the test goes on only once the clip has been
        // delivered.
        const qsizetype before = _room->clipMessages;
        test::await(_peer->append(_box->sealNow(text, QStringLiteral("dev-peer01"))));
        QTRY_COMPARE(_room->clipMessages, before + 1);
    }

    QStringList roomTexts() const {
        QStringList texts;
        for (const QJsonObject &clip : std::as_const(_room->clips)) {
            // Opens each stored clip as a receiver would, at the test clock's time.
            const OpenedClip opened = _box->openClipNow(RemoteClip::fromMap(clip, _now));
            // An image's text is the base64 of its bytes.
            texts.append(opened.clip.isImage()
                             ? QString::fromUtf8(QByteArray::fromBase64(opened.text.toLatin1()))
                             : opened.text);
        }
        return texts;
    }

    /// The first clip in the room as a receiver opens it, with the details sealed in it.
    RemoteClip firstInRoom() const {
        return _box->openClipNow(RemoteClip::fromMap(_room->clips.front(), _now)).clip;
    }

    void putImage(const QByteArray &png) {
        auto data = std::make_unique<QMimeData>();
        data->setData(QStringLiteral("image/png"), png);
        _clipboard->setMimeData(std::move(data));
    }

    void putShot(const QString &name, const QByteArray &content, Timestamp modified) {
        QDir().mkpath(shotsDir());
        QFile file(shotsDir() + u'/' + name);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        QVERIFY(file.flush());
        QVERIFY(file.setFileTime(modified.toLocalDateTime(), QFileDevice::FileModificationTime));
    }

private Q_SLOTS:
    // Runs before every test function and data row, so no clock, timer, clip or file carries over.
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        _start = Timestamp::now();
        _now = _start;
        _room = std::make_unique<test::LoopbackRoom>([this] { return _now; });
        _clipboard = std::make_unique<test::FakeClipboard>();
        _prefs = std::make_shared<SettingsPreferences>(_dir->filePath(QStringLiteral("p.ini")));
        _queue =
            std::make_unique<ClipQueue>(ClipQueue::Options{queueDir(), [this] { return _now; }});
        // Built from the same pairing key, so the peer joins the handler's room; its store is
        // given no clock option.
        _peer = std::make_unique<WebSocketClipStore>(
            PairingKey::fromQrPayload(keyPayload).roomTokenNow(), _room->factory());
        _scheduled.clear();
        _delays.clear();
        _hasKey = true;
        _keyLoads = 0;
        makeHandler();
    }

    // The handler goes first, while the room it talks to still exists.
    void cleanup() {
        _handler.reset();
        _peer.reset();
        _room.reset();
    }

    void clipsWhileTheInterfaceIsAlive_data() {
        QTest::addColumn<QStringList>("clips"); // sent 5 s, 6 s, ... after the alive message
        QTest::addColumn<int>("aliveAgainAt");  // seconds after the first; -1 never
        QTest::addColumn<QString>("applied");
        QTest::addColumn<int>("writes");
        // clang-format off
        QTest::newRow("applied 7.2 s after a 5-second-old alive message") << QStringList{u"held"_qs} << -1 << u"held"_qs << 1;
        // A second alive message at 10 s, before the check at 12.2 s, means the held clip is never
        // written.
        QTest::newRow("a new alive message drops it") << QStringList{u"held"_qs} << 10 << QString() << 0;
        // The clips arrive at 5 s and 6 s. When the window closes, only the newer is written,
        // once.
        QTest::newRow("two held clips: only the newer") << QStringList{u"older"_qs, u"newer"_qs} << -1 << u"newer"_qs << 1;
        // clang-format on
    }

    void clipsWhileTheInterfaceIsAlive() {
        QFETCH(QStringList, clips);
        QFETCH(int, aliveAgainAt);
        QFETCH(QString, applied);
        QFETCH(int, writes);
        startRunning();
        _handler->onReceiveData(QStringLiteral("dovrel.ui-alive"));
        const Timestamp alive = _now;
        advance(5s);
        for (const QString &text : std::as_const(clips)) {
            peerSends(text);
            // Each held clip asks for exactly one timer, so the delay count grows by one per clip.
            QTRY_COMPARE(_delays.size(), clips.indexOf(text) + 1);
            advance(1s);
        }
        // The first check is due 12 s after the alive message, plus 200 ms.
        QCOMPARE(_delays.front(), 7200ms);
        // Moves the clock to that many seconds after the first alive message.
        if (aliveAgainAt >= 0) {
            advance(alive + std::chrono::seconds(aliveAgainAt) - _now);
            _handler->onReceiveData(QStringLiteral("dovrel.ui-alive"));
        }
        // One millisecond before the check is due, nothing has been written; the next step crosses
        // 12.2 s.
        advance(alive + 12s + 199ms - _now);
        QCOMPARE(_clipboard->writes, 0);
        advance(1ms);
        // The repeat event after the window closes must not apply anything more.
        advance(30s);
        // This repeat event runs 30 s after the window closed; the expected write count shows it
        // applies nothing further.
        _handler->onRepeatEvent();
        QTRY_COMPARE(_clipboard->writes, writes);
        QCOMPARE(_clipboard->text(), applied);
    }

    void otherMessagesChangeNothing() {
        startRunning();
        _handler->onReceiveData(QStringLiteral("dovrel.something-else"));
        peerSends(QStringLiteral("applied at once"));
        QTRY_COMPARE(_clipboard->text(), QStringLiteral("applied at once"));
        // No timer was asked for: an unknown message does not start the window in which clips are
        // held.
        QVERIFY(_delays.isEmpty());
    }

    void copiesAreSentWhileTheInterfaceIsAway() {
        startRunning();
        _clipboard->setText(QStringLiteral("copied here"));
        QTRY_COMPARE(roomTexts(), QStringList{QStringLiteral("copied here")});
        // The device name is the one deviceName returned.
        QCOMPARE(firstInRoom().device, QStringLiteral("Server"));

        // A clip from another device is written, and the report of that write is not
        // sent back.
        peerSends(QStringLiteral("from the peer"));
        QTRY_COMPARE(_clipboard->text(), QStringLiteral("from the peer"));
        QTest::qWait(50);
        // Two messages: this device's copy and the peer's clip. The clipboard change made by
        // writing the peer's clip did not go out.
        QCOMPARE(_room->clipMessages, 2);

        // While the interface is alive its controller sends copies.
        _handler->onReceiveData(QStringLiteral("dovrel.ui-alive"));
        _clipboard->setText(QStringLiteral("while the interface runs"));
        QTest::qWait(50);
        // The count stays at two: while the interface is alive, the handler leaves copies to it.
        QCOMPARE(_room->clipMessages, 2);

        // What the interface's engine recorded when it sent that copy.
        _prefs->setString(PrefsStateStore::lastAppliedHashKey,
                          _box->fingerprintNow(QStringLiteral("while the interface runs")));

        // Its alive window closes. Copying the peer's text again is a new copy now, and
        // goes out before any repeat event.
        advance(13s);
        _clipboard->setText(QStringLiteral("from the peer"));
        QTRY_COMPARE(_room->clipMessages, 3);
        QCOMPARE(roomTexts().back(), QStringLiteral("from the peer"));
    }

    void imagesKeepTheQuietTime() {
        startRunning();
        // A remote image is written; another image copied within 3 s stays here.
        const QByteArray red = test::pngOf(Qt::red);
        // Sealed as an image with the peer's id as source, so the handler treats it as coming from
        // another device.
        const EncryptedClip image =
            _box->sealNow(QString::fromLatin1(red.toBase64()),
                          ClipDetails{QStringLiteral("dev-peer01"), QString(), clipkind::image,
                                      QStringLiteral("image/png")});
        test::await(_peer->append(image));
        QTRY_VERIFY(_clipboard->mimeData() &&
                    _clipboard->mimeData()->data(QStringLiteral("image/png")) == red);
        advance(2s);
        // Two seconds after the remote image is within the quiet time, so this copy is not sent.
        putImage(test::pngOf(Qt::blue));
        QTest::qWait(50);
        QCOMPARE(_room->clipMessages, 1);
        advance(2s);
        // Four seconds after the remote image the quiet time is over, and this copy goes out.
        putImage(test::pngOf(Qt::green));
        QTRY_COMPARE(_room->clipMessages, 2);
    }

    void withoutAKeyOnlyTheBoundPassRuns() {
        _hasKey = false;
        QDir().mkpath(queueDir());
        QFile part(queueDir() + QStringLiteral("/a.part"));
        QVERIFY(part.open(QIODevice::WriteOnly));
        // Dated 31 s before now; the test expects a .part file this old to be removed.
        QVERIFY(
            part.setFileTime((_now - 31s).toLocalDateTime(), QFileDevice::FileModificationTime));
        part.close();
        _handler->onStart();
        _handler->onRepeatEvent();
        // onStart and onRepeatEvent each try to load the key, and both find none.
        QTRY_COMPARE(_keyLoads, 2);
        QVERIFY(!_handler->isRunning());
        // Even without a key, the old partial file is removed, while nothing reaches the room.
        QTRY_VERIFY(!part.exists());
        QCOMPARE(_room->clipMessages, 0);
    }

    void queuedClipsAreSent_data() {
        QTest::addColumn<QString>("deviceId"); // empty: none stored yet
        QTest::newRow("stored device id") << u"dev-abc123"_qs;
        QTest::newRow("no device id yet") << QString();
    }

    void queuedClipsAreSent() {
        QFETCH(QString, deviceId);
        if (!deviceId.isEmpty()) {
            _prefs->setString(deviceIdKey, deviceId);
        }
        startRunning();
        // With none stored the service makes the device's id, as the application would,
        // and keeps it for the application and the CLI: no two devices share a source.
        const std::optional<QString> stored = _prefs->getString(deviceIdKey);
        QVERIFY(stored);
        // A stored id is kept as it is. A new one is "dev-" followed by six lower-case letters or
        // digits, as this pattern requires.
        QVERIFY2(QRegularExpression(u"^dev-[0-9a-z]{6}$"_qs).match(*stored).hasMatch(),
                 qPrintable(*stored));
        if (!deviceId.isEmpty()) {
            QCOMPARE(*stored, deviceId);
        }
        QVERIFY(ClipQueue::ensureDirectory(queueDir()));
        // A file dropped into the queue folder is sent with the stored id as source, and then
        // removed from the folder.
        QVERIFY(ClipQueue::writeFile(queueDir(), QStringLiteral("1"), "from the queue"));
        QTRY_COMPARE(roomTexts(), QStringList{QStringLiteral("from the queue")});
        QCOMPARE(firstInRoom().source, *stored);
        QCOMPARE(firstInRoom().device, QStringLiteral("Server"));
        QTRY_VERIFY(QDir(queueDir()).entryList(QDir::Files).isEmpty());
    }

    void queuedKeyAndBlanksAreNotSent() {
        startRunning();
        QVERIFY(ClipQueue::ensureDirectory(queueDir()));
        const QString refused = QStringLiteral("BackgroundSyncHandler: a queued text was not sent: "
                                               "it is only white space or the group's key");
        // Expected twice: once for the key file and once for the blank file.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(refused));
        QTest::ignoreMessage(QtWarningMsg, qPrintable(refused));
        // The key with a newline before it and a space after it is still recognised and held back.
        QVERIFY(ClipQueue::writeFile(queueDir(), QStringLiteral("1"),
                                     "\n" + keyPayload.toLatin1() + " \n"));
        QVERIFY(ClipQueue::writeFile(queueDir(), QStringLiteral("2"), " \t\n"));
        // The third file still goes out, so a refused file does not stop the queue.
        QVERIFY(ClipQueue::writeFile(queueDir(), QStringLiteral("3"), "shared after them"));
        QTRY_COMPARE(roomTexts(), QStringList{QStringLiteral("shared after them")});
        QTRY_VERIFY(QDir(queueDir()).entryList(QDir::Files).isEmpty());
    }

    void screenshots_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        // The service starts at 0 s, the alive message comes at 50 s, and the first scan runs at
        // 100 s.
        QTest::addColumn<int>("modifiedAt");  // seconds after the service started
        QTest::addColumn<bool>("firstScan");  // at 100 s
        QTest::addColumn<bool>("secondScan"); // at 105 s, content filled in
        // The interface was last alive at 50 s.
        // clang-format off
        QTest::newRow("settled") << u"a.png"_qs << QByteArray("shot") << 90 << true << false;
        // Modified at 99 s, one second before the scan: it is skipped then and sent at the 105 s
        // scan.
        QTest::newRow("still being written") << u"a.png"_qs << QByteArray("shot") << 99 << false << true;
        // Modified before the service started, so it is never sent.
        QTest::newRow("before the service started") << u"a.png"_qs << QByteArray("shot") << -10 << false << false;
        // Modified at 45 s, before the alive message at 50 s, so it is never sent.
        QTest::newRow("before the last alive message") << u"a.png"_qs << QByteArray("shot") << 45 << false << false;
        // An upper-case extension, empty at the first scan: it is skipped then and sent once
        // filled in.
        QTest::newRow("empty at first") << u"a.PNG"_qs << QByteArray() << 90 << false << true;
        // The extension is not an image's, so the file is never sent.
        QTest::newRow("not an image") << u"a.txt"_qs << QByteArray("shot") << 90 << false << false;
        // clang-format on
    }

    void screenshots() {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(int, modifiedAt);
        QFETCH(bool, firstScan);
        QFETCH(bool, secondScan);
        startRunning();
        // The alive message comes at 50 s, and the scans follow from 100 s.
        advance(50s);
        _handler->onReceiveData(QStringLiteral("dovrel.ui-alive"));
        advance(50s);
        const Timestamp modified = _start + std::chrono::seconds(modifiedAt);
        putShot(name, content, modified);
        // A control shot, listed after the one under test, tells when a scan is done.
        putShot(QStringLiteral("zz-1.png"), "control 1", _start + 60s);
        _handler->onRepeatEvent();
        QTRY_VERIFY(roomTexts().contains(QStringLiteral("control 1")));
        QCOMPARE(roomTexts().contains(QStringLiteral("shot")), firstScan);

        advance(5s);
        if (content.isEmpty()) {
            putShot(name, "shot", modified);
        }
        putShot(QStringLiteral("zz-2.png"), "control 2", _start + 60s);
        const qsizetype before = roomTexts().size();
        _handler->onRepeatEvent();
        QTRY_VERIFY(roomTexts().contains(QStringLiteral("control 2")));
        // The second scan adds control 2 and, in the rows that expect it, the shot under test.
        QCOMPARE(roomTexts().size(), before + (secondScan ? 2 : 1));
    }

    void destroyStopsAndARepeatStartsAgain() {
        startRunning();
        // onDestroy stops the handler at once; a later repeat event starts it again.
        _handler->onDestroy();
        QVERIFY(!_handler->isRunning());
        _handler->onRepeatEvent();
        QTRY_VERIFY(_handler->isRunning());
    }
};

QTEST_MAIN(TestBackgroundSyncHandler)
#include "tst_background_sync_handler.moc"
