#include "app/clip_controller.h"
#include "app/history_cache.h"
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/crypto/primitives.h"
#include "core/history/sealed_picture.h"
#include "core/pairing/pairing_key.h"
#include "platform/clip_queue.h"
#include "platform/fake_clipboard.h"
#include "platform/image_clipboard.h"
#include "support/await.h"
#include "support/images.h"
#include "support/loopback_relay.h"
#include "support/seen_folders.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using namespace std::chrono_literals;

namespace {

const QString keyPayload = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

void putImage(test::FakeClipboard &clipboard, const QByteArray &png) {
    auto data = std::make_unique<QMimeData>();
    data->setData(QStringLiteral("image/png"), png);
    clipboard.setMimeData(std::move(data));
}

/// A native share handler that launched the program with a text.
class LaunchingShareHandler final : public NativeSide {
public:
    QCoro::Task<QVariant> handle(QString method, QVariant) override {
        if (method == u"getInitialText") {
            co_return QVariant(QStringLiteral("shared at launch"));
        }
        co_return QVariant();
    }
};

/// One device: its clipboard, its preferences and its controller.
struct Device {
    test::FakeClipboard clipboard;
    std::shared_ptr<test::SeenFolders> folders = std::make_shared<test::SeenFolders>();
    std::shared_ptr<SettingsPreferences> prefs;
    QString queueDir;
    std::unique_ptr<ClipQueue> queue;
    std::unique_ptr<ClipController> controller;
};

} // namespace

class TestClipController : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    Timestamp _now;
    std::unique_ptr<test::LoopbackRoom> _room;
    /// The group's pins room, apart from its history's.
    std::unique_ptr<test::LoopbackRoom> _pinsRoom;
    std::unique_ptr<Device> _a;
    std::unique_ptr<Device> _b;

    std::unique_ptr<Device> makeDevice(const QString &id, const QString &name,
                                       test::LoopbackRoom *room) {
        auto device = std::make_unique<Device>();
        device->prefs =
            std::make_shared<SettingsPreferences>(_dir->filePath(id + QStringLiteral(".conf")));
        device->queueDir = _dir->filePath(id + QStringLiteral("-queue"));
        device->queue = std::make_unique<ClipQueue>(
            ClipQueue::Options{device->queueDir, [this] { return _now; }});
        ClipController::Dependencies deps;
        deps.clipboard = &device->clipboard;
        deps.preferences = device->prefs;
        deps.queue = device->queue.get();
        deps.folderOpener = device->folders;
        deps.clock = [this] { return _now; };
        deps.deviceName = [name]() -> QCoro::Task<QString> { co_return name; };
        deps.storeFactory = [room, this](QString token) {
            WebSocketClipStore::Options options;
            options.clock = [this] { return _now; };
            const bool pins = token == PairingKey::fromQrPayload(keyPayload).pinsRoomTokenNow();
            return std::make_unique<WebSocketClipStore>(
                token, (pins ? _pinsRoom.get() : room)->factory(), options);
        };
        device->controller = std::make_unique<ClipController>(id, deps);
        return device;
    }

    void startBoth() {
        test::await(_a->controller->start(PairingKey::fromQrPayload(keyPayload)));
        test::await(_b->controller->start(PairingKey::fromQrPayload(keyPayload)));
        QTRY_VERIFY(_a->controller->connected() && _b->controller->connected());
    }

    int clipsSent() const { return _room->clipMessages; }

private Q_SLOTS:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        _now = Timestamp::now();
        _room = std::make_unique<test::LoopbackRoom>([this] { return _now; });
        _pinsRoom = std::make_unique<test::LoopbackRoom>([this] { return _now; });
        _a = makeDevice(QStringLiteral("dev-aaaaaa"), QStringLiteral("Desk"), _room.get());
        _b = makeDevice(QStringLiteral("dev-bbbbbb"), QStringLiteral("Laptop"), _room.get());
    }

    void cleanup() {
        _a.reset();
        _b.reset();
        _room.reset();
        _pinsRoom.reset();
    }

    // A pin goes to the pins room, not the history's: the other device lists it without
    // putting it on its clipboard, it stays when the history is cleared, and unpinning
    // on either device removes it on both.
    void pinsLiveInTheirOwnRoom() {
        startBoth();
        _a->clipboard.setText(QStringLiteral("keep this"));
        QTRY_COMPARE(_b->controller->items().size(), 1);
        _b->clipboard.setText(QStringLiteral("typed on B"));
        QTRY_COMPARE(_a->controller->items().size(), 2);
        const HistoryItem kept = _a->controller->items().back();
        QCOMPARE(kept.text, QStringLiteral("keep this"));

        test::await(_a->controller->pinItem(kept));
        QTRY_COMPARE(_b->controller->pinnedItems().size(), 1);
        QCOMPARE(_b->controller->pinnedItems().front().text, QStringLiteral("keep this"));
        QCOMPARE(_pinsRoom->clips.size(), 1);
        QCOMPARE(_room->clips.size(), 2);
        QTest::qWait(50);
        QCOMPARE(_b->clipboard.text(), QStringLiteral("typed on B"));

        test::await(_a->controller->clearAll());
        QTRY_VERIFY(_b->controller->items().isEmpty());
        QCOMPARE(_b->controller->pinnedItems().size(), 1);

        test::await(_b->controller->unpinItem(kept));
        QTRY_VERIFY(_a->controller->pinnedItems().isEmpty());
        QVERIFY(_pinsRoom->clips.isEmpty());
    }

    void textTravelsAndIsNotEchoed() {
        startBoth();
        QVERIFY(_a->controller->ready());
        _a->clipboard.setText(QStringLiteral("hello from A"));
        QTRY_COMPARE(_b->clipboard.text(), QStringLiteral("hello from A"));
        QTRY_COMPARE(_b->controller->items().size(), 1);
        QTRY_COMPARE(_a->controller->items().size(), 1);
        const HistoryItem item = _b->controller->items().front();
        QCOMPARE(item.device, QStringLiteral("Desk"));
        QCOMPARE(item.text, QStringLiteral("hello from A"));
        // B's write reported a change; it must not go back out.
        QTest::qWait(50);
        QCOMPARE(clipsSent(), 1);
    }

    void formattedTextTravelsWithBothFormats_data() {
        QTest::addColumn<QString>("copiedText");
        QTest::addColumn<QString>("copiedHtml");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("html");
        const QString table = QStringLiteral("<table><tr><td>a</td><td><b>b</b></td></tr></table>");
        const QString huge = QStringLiteral("<p>") + QString(sendlimits::htmlBytes, u'x');
        // clang-format off
        QTest::newRow("text and HTML") << QStringLiteral("a b") << table << QStringLiteral("a b") << table;
        QTest::newRow("HTML alone") << QString() << table << QStringLiteral("a\tb") << table;
        QTest::newRow("HTML over 1 MiB") << QStringLiteral("long") << huge << QStringLiteral("long") << QString();
        // clang-format on
    }

    void formattedTextTravelsWithBothFormats() {
        QFETCH(QString, copiedText);
        QFETCH(QString, copiedHtml);
        QFETCH(QString, text);
        QFETCH(QString, html);
        startBoth();
        auto copy = std::make_unique<QMimeData>();
        if (!copiedText.isEmpty()) {
            copy->setText(copiedText);
        }
        copy->setHtml(copiedHtml);
        _a->clipboard.setMimeData(std::move(copy));

        QTRY_COMPARE(_b->clipboard.text(), text);
        QCOMPARE(_b->clipboard.mimeData()->hasHtml(), !html.isEmpty());
        QCOMPARE(_b->clipboard.mimeData()->html(), html);
        QTRY_COMPARE(_b->controller->items().size(), 1);
        const HistoryItem item = _b->controller->items().front();
        QCOMPARE(item.text, text);
        QCOMPARE(item.html, html);
        // The fingerprint is the plain text's: the same text copied plain is no new clip.
        const std::shared_ptr<const CryptoBox> box =
            test::await(PairingKey::fromQrPayload(keyPayload).cryptoBox());
        QCOMPARE(item.hash, test::await(box->fingerprint(text)));
        // B's write reported a change; it must not go back out.
        QTest::qWait(50);
        QCOMPARE(clipsSent(), 1);

        // Copied back from its card on A, after something else: both formats again.
        _a->clipboard.setText(QStringLiteral("something else"));
        QTRY_COMPARE(clipsSent(), 2);
        QTRY_COMPARE(_a->controller->items().size(), 2);
        test::await(_a->controller->applyItem(_a->controller->items().back()));
        QCOMPARE(_a->clipboard.text(), text);
        QCOMPARE(_a->clipboard.mimeData()->html(), html);
        QTest::qWait(50);
        QCOMPARE(clipsSent(), 2);
    }

    void repeatsAndEmptyTextsAreNotSent() {
        startBoth();
        _a->clipboard.setText(QStringLiteral("once"));
        QTRY_COMPARE(clipsSent(), 1);
        _a->clipboard.setText(QStringLiteral("once"));
        _a->clipboard.setText(QString());
        QTest::qWait(50);
        QCOMPARE(clipsSent(), 1);
    }

    void passwordsAreNeverSent() {
        startBoth();
        auto data = std::make_unique<QMimeData>();
        data->setText(QStringLiteral("hunter2"));
        data->setData(QStringLiteral("x-kde-passwordManagerHint"), "secret");
        _a->clipboard.setMimeData(std::move(data));
        _a->clipboard.setText(QStringLiteral("not a secret"));
        QTRY_COMPARE(_b->clipboard.text(), QStringLiteral("not a secret"));
        QCOMPARE(clipsSent(), 1);
    }

    void imageTravelsAndQuietTimeHolds() {
        startBoth();
        const QByteArray red = test::pngOf(Qt::red);
        putImage(_a->clipboard, red);
        QTRY_VERIFY(_b->clipboard.mimeData() &&
                    _b->clipboard.mimeData()->hasFormat(QStringLiteral("image/png")));
        QCOMPARE(_b->clipboard.mimeData()->data(QStringLiteral("image/png")), red);
        QTRY_COMPARE(_b->controller->items().size(), 1);
        QVERIFY(_b->controller->items().front().isImage());
        // The list keeps it sealed and opens it when asked.
        QVERIFY(!_b->controller->items().front().bytes);
        QVERIFY(_b->controller->items().front().picture);
        QCOMPARE(_b->controller->items().front().picture->open(), red);
        QTest::qWait(50);
        QCOMPARE(clipsSent(), 1);

        // Another image on B within 3 s of the remote write stays local...
        _now = _now + 2s;
        putImage(_b->clipboard, test::pngOf(Qt::blue));
        QTest::qWait(50);
        QCOMPARE(clipsSent(), 1);
        // ...and after the quiet time it is sent.
        _now = _now + 2s;
        putImage(_b->clipboard, test::pngOf(Qt::green));
        QTRY_COMPARE(clipsSent(), 2);
    }

    // A restart joins naming the sealed clips its cache holds; the relay answers them by
    // reference, and the list is the whole room, in order, the picture still opening.
    void restartNamesCachedClipsAndShowsTheWholeRoom() {
        startBoth();
        // Noise, so the picture is large enough to be worth naming.
        QImage noise(48, 48, QImage::Format_RGB32);
        for (int y = 0; y < noise.height(); ++y) {
            for (int x = 0; x < noise.width(); ++x) {
                noise.setPixel(x, y,
                               qRgb((x * 97 + y * 31) % 256, (x * y * 13) % 256, (y * 71) % 256));
            }
        }
        QByteArray png;
        QBuffer buffer(&png);
        QVERIFY(buffer.open(QIODevice::WriteOnly) && noise.save(&buffer, "PNG"));
        putImage(_a->clipboard, png);
        QTRY_COMPARE(_b->controller->items().size(), 1);
        _now = _now + 5s;
        _a->clipboard.setText(QStringLiteral("after the picture"));
        QTRY_COMPARE(_b->controller->items().size(), 2);

        _b.reset();
        _b = makeDevice(QStringLiteral("dev-bbbbbb"), QStringLiteral("Laptop"), _room.get());
        test::await(_b->controller->start(PairingKey::fromQrPayload(keyPayload)));
        QTRY_VERIFY(_b->controller->connected());
        QTRY_COMPARE(_room->referencedClips, 1);
        QTRY_COMPARE(_b->controller->items().size(), 2);
        QCOMPARE(_b->controller->items()[0].text, QStringLiteral("after the picture"));
        QVERIFY(_b->controller->items()[1].isImage());
        QCOMPARE(_b->controller->items()[1].picture->open(), png);
    }

    void textBetweenImagesSendsTheImageAgain() {
        startBoth();
        const QByteArray red = test::pngOf(Qt::red);
        putImage(_a->clipboard, red);
        QTRY_COMPARE(clipsSent(), 1);
        QVERIFY(_a->controller->handledImageFp().has_value());
        _a->clipboard.setText(QStringLiteral("between"));
        QTRY_COMPARE(clipsSent(), 2);
        QVERIFY(!_a->controller->handledImageFp().has_value());
        // The engine still holds "between" as last applied; the image is new to it.
        putImage(_a->clipboard, red);
        QTRY_COMPARE(clipsSent(), 3);
    }

    void handledImageSurvivesRestart() {
        startBoth();
        putImage(_a->clipboard, test::pngOf(Qt::red));
        QTRY_COMPARE(clipsSent(), 1);
        _a->controller.reset();
        // Same preferences file, same clipboard: the image is still there.
        auto restarted =
            makeDevice(QStringLiteral("dev-aaaaaa"), QStringLiteral("Desk"), _room.get());
        restarted->clipboard.setMimeData(std::make_unique<QMimeData>());
        putImage(restarted->clipboard, test::pngOf(Qt::red));
        test::await(restarted->controller->start(PairingKey::fromQrPayload(keyPayload)));
        QTRY_VERIFY(restarted->controller->connected());
        test::await(restarted->controller->onClipboardChanged());
        QTest::qWait(50);
        QCOMPARE(clipsSent(), 1);
    }

    void copyBack() {
        startBoth();
        _a->clipboard.setText(QStringLiteral("first"));
        QTRY_COMPARE(_b->controller->items().size(), 1);
        _a->clipboard.setText(QStringLiteral("second"));
        QTRY_COMPARE(_b->controller->items().size(), 2);
        QTRY_COMPARE(_b->clipboard.text(), QStringLiteral("second"));

        const HistoryItem first = _b->controller->items().back();
        QCOMPARE(first.text, QStringLiteral("first"));
        test::await(_b->controller->applyItem(first));
        QCOMPARE(_b->clipboard.text(), QStringLiteral("first"));
        QTest::qWait(50);
        QCOMPARE(clipsSent(), 2); // the copy back is not sent again

        // An image item whose text was not base64 has no bytes: its text is written.
        HistoryItem broken(QStringLiteral("not an image"), QStringLiteral("hx"), QString(),
                           QStringLiteral("image"), QStringLiteral("image/png"), std::nullopt,
                           _now);
        test::await(_b->controller->applyItem(broken));
        QCOMPARE(_b->clipboard.text(), QStringLiteral("not an image"));
    }

    void deleteAndClearPropagate() {
        startBoth();
        _a->clipboard.setText(QStringLiteral("one"));
        QTRY_COMPARE(_b->controller->items().size(), 1);
        _a->clipboard.setText(QStringLiteral("two"));
        QTRY_COMPARE(_b->controller->items().size(), 2);
        test::await(_b->controller->deleteItems({_b->controller->items().front()}));
        QTRY_COMPARE(_a->controller->items().size(), 1);
        QCOMPARE(_a->controller->items().front().text, QStringLiteral("one"));
        test::await(_a->controller->clearAll());
        QTRY_COMPARE(_b->controller->items().size(), 0);
        QTRY_COMPARE(_a->controller->items().size(), 0);
    }

    void historyCacheShowsTheListBeforeTheRelayAnswers() {
        startBoth();
        for (int i = 0; i < 30; ++i) {
            _a->clipboard.setText(QStringLiteral("clip %1").arg(i));
            QTRY_COMPARE(clipsSent(), i + 1);
            _now = _now + 1ms;
        }
        QTRY_COMPARE(_room->clips.size(), 30);
        QTRY_COMPARE(_b->controller->items().size(), 25);
        QTRY_COMPARE(_b->controller->items().front().text, QStringLiteral("clip 29"));
        _b.reset();

        // The relay is down: only the cache can fill the list.
        _room->online = false;
        auto restarted =
            makeDevice(QStringLiteral("dev-bbbbbb"), QStringLiteral("Laptop"), _room.get());
        const QString key =
            historycache::keyFor(PairingKey::fromQrPayload(keyPayload).roomTokenNow());
        // The cache holds the clips behind the shown items, no more.
        QCOMPARE(historycache::decode(*restarted->prefs->getString(key)).size(), 25);
        test::await(restarted->controller->start(PairingKey::fromQrPayload(keyPayload)));
        QCOMPARE(restarted->controller->items().size(), 25);
        QCOMPARE(restarted->controller->items().front().text, QStringLiteral("clip 29"));
        QVERIFY(!restarted->controller->connected());
    }

    // Where files were saved outlives a restart: the card restored from the cache before
    // the relay answers still opens their folder, and copying it back puts the same files
    // on the clipboard instead of saving them again.
    void savedFilesOutliveARestart() {
        startBoth();
        QTemporaryDir outbox;
        // Unique: the session's download folder may hold files of an earlier run.
        const QString name = QStringLiteral("plan-%1.txt").arg(QDateTime::currentMSecsSinceEpoch());
        QFile file(outbox.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("the plan");
        file.close();
        test::await(_a->controller->pushFiles({file.fileName()}));
        QTRY_VERIFY(!_b->controller->items().isEmpty() &&
                    !_b->controller->items().front().savedPaths.isEmpty());
        const HistoryItem received = _b->controller->items().front();
        const QString saved = ClipController::filesFolder() + u'/' + name;
        QCOMPARE(received.savedPaths, QStringList{saved});
        QVERIFY(_b->controller->openFolder(received));
        _b.reset();

        _room->online = false;
        auto restarted =
            makeDevice(QStringLiteral("dev-bbbbbb"), QStringLiteral("Laptop"), _room.get());
        test::await(restarted->controller->start(PairingKey::fromQrPayload(keyPayload)));
        QVERIFY(!restarted->controller->connected());
        QCOMPARE(restarted->controller->items().size(), 1);
        const HistoryItem restored = restarted->controller->items().front();
        QCOMPARE(restored.hash, received.hash);
        QCOMPARE(restored.files, received.files);
        QCOMPARE(restored.savedFolder, received.savedFolder);
        QCOMPARE(restored.savedPaths, received.savedPaths);
        QVERIFY(restarted->controller->openFolder(restored));
        QCOMPARE(restarted->folders->opened,
                 QList<QUrl>{QUrl::fromLocalFile(received.savedFolder)});

        test::await(restarted->controller->applyItem(restored));
        QTRY_VERIFY(restarted->clipboard.mimeData() &&
                    restarted->clipboard.mimeData()->hasFormat(QStringLiteral("text/uri-list")));
        QCOMPARE(restarted->clipboard.mimeData()->data(QStringLiteral("text/uri-list")),
                 QUrl::fromLocalFile(saved).toEncoded() + "\r\n");
        QVERIFY(!QFileInfo::exists(ClipController::filesFolder() + u'/' + name.chopped(4) +
                                   QStringLiteral(" (2).txt")));
        QFile::remove(saved);
    }

    void damagedCacheIsIgnored() {
        const QString key =
            historycache::keyFor(PairingKey::fromQrPayload(keyPayload).roomTokenNow());
        _b->prefs->setString(key, QStringLiteral("[{\"oops\":1}]"));
        // Where files were saved, damaged too: it only spares saving them again.
        _b->prefs->setString(
            savedfiles::keyFor(PairingKey::fromQrPayload(keyPayload).roomTokenNow()),
            QStringLiteral("{\"h1\":{\"folder\":3}}"));
        _room->online = false;
        test::await(_b->controller->start(PairingKey::fromQrPayload(keyPayload)));
        QVERIFY(_b->controller->ready());
        QCOMPARE(_b->controller->items().size(), 0);
    }

    void sharesAreSent() {
        MethodChannel channel(ShareChannel::channelName());
        LaunchingShareHandler native;
        channel.attachNative(&native);
        auto device = std::make_unique<Device>();
        device->prefs =
            std::make_shared<SettingsPreferences>(_dir->filePath(QStringLiteral("s.conf")));
        ClipController::Dependencies deps;
        deps.clipboard = &device->clipboard;
        deps.preferences = device->prefs;
        deps.shareChannel = &channel;
        deps.deviceName = []() -> QCoro::Task<QString> { co_return QStringLiteral("Phone"); };
        deps.storeFactory = [this](QString token) {
            return std::make_unique<WebSocketClipStore>(token, _room->factory());
        };
        ClipQueue queue(ClipQueue::Options{_dir->filePath(QStringLiteral("s-queue")), {}});
        deps.queue = &queue;
        ClipController controller(QStringLiteral("dev-cccccc"), deps);
        test::await(controller.start(PairingKey::fromQrPayload(keyPayload)));
        QTRY_COMPARE(controller.items().size(), 1);
        QCOMPARE(controller.items().front().text, QStringLiteral("shared at launch"));

        // A later share of an image through the channel.
        channel.callFromNative(QStringLiteral("onShared"),
                               QVariantMap{{QStringLiteral("bytes"), test::pngOf(Qt::yellow)},
                                           {QStringLiteral("mime"), QStringLiteral("image/png")}});
        QTRY_COMPARE(controller.items().size(), 2);
        QVERIFY(controller.items().front().isImage());
        QCOMPARE(controller.items().front().mime, QStringLiteral("image/png"));
    }

    QStringList roomTexts() const {
        const auto box =
            AesGcmCryptoBox::fromMasterKeySync(PairingKey::fromQrPayload(keyPayload).bytes());
        QStringList texts;
        for (const QJsonObject &clip : std::as_const(_room->clips)) {
            const OpenedClip opened = box->openClipNow(RemoteClip::fromMap(clip, _now));
            texts.append(opened.clip.isImage() ? QStringLiteral("image:") + opened.clip.mime
                                               : opened.text);
        }
        return texts;
    }

    QStringList queueFiles(const Device &device) const {
        return QDir(device.queueDir).entryList(QDir::Files, QDir::Name);
    }

    void queuedClipsGoOutInOrderOnceConnected() {
        _room->online = false;
        test::await(_a->controller->start(PairingKey::fromQrPayload(keyPayload)));
        QVERIFY(ClipQueue::ensureDirectory(_a->queueDir));
        QVERIFY(ClipQueue::writeFile(_a->queueDir, QStringLiteral("001"), "first"));
        QVERIFY(
            ClipQueue::writeFile(_a->queueDir, QStringLiteral("002.png"), test::pngOf(Qt::red)));
        QVERIFY(ClipQueue::writeFile(_a->queueDir, QStringLiteral("003.txt"), "third"));
        _room->online = true;
        QTRY_VERIFY_WITH_TIMEOUT(_a->controller->connected(), 10000);
        QTRY_COMPARE(_room->clips.size(), 3);
        QCOMPARE(roomTexts(),
                 (QStringList{QStringLiteral("first"), QStringLiteral("image:image/png"),
                              QStringLiteral("third")}));
        QTRY_VERIFY(queueFiles(*_a).isEmpty());
    }

    void shareWhileConnectedGoesAtOnce() {
        startBoth();
        QVERIFY(ClipQueue::writeFile(_a->queueDir, QStringLiteral("note"), "shared now"));
        QTRY_COMPARE(_b->clipboard.text(), QStringLiteral("shared now"));
        QTRY_VERIFY(queueFiles(*_a).isEmpty());
    }

    void queuedImagesSkipOnlyTheHandledOne() {
        startBoth();
        const QByteArray red = test::pngOf(Qt::red);
        putImage(_b->clipboard, red);
        QTRY_VERIFY(_a->controller->handledImageFp().has_value()); // A wrote it just now
        QTRY_COMPARE(clipsSent(), 1);
        // Both within A's image quiet time: the queue is not held back by it, but an
        // image A has already handled is not sent again.
        QVERIFY(ClipQueue::writeFile(_a->queueDir, QStringLiteral("1.png"), red));
        QVERIFY(ClipQueue::writeFile(_a->queueDir, QStringLiteral("2.png"), test::pngOf(Qt::blue)));
        QTRY_VERIFY(queueFiles(*_a).isEmpty());
        QTRY_COMPARE(clipsSent(), 2);
        QTest::qWait(50);
        QCOMPARE(clipsSent(), 2);
    }

    void theKeyAndBlanksNeverLeave() {
        startBoth();
        // Copied in another program (a password manager), and shared into the queue.
        const QString refused = QStringLiteral("ClipController: a queued text was not sent: it "
                                               "is only white space or the group's key");
        QTest::ignoreMessage(QtWarningMsg, qPrintable(refused));
        QTest::ignoreMessage(QtWarningMsg, qPrintable(refused));
        const QStringList copies{u"  "_qs + keyPayload + u"\n"_qs, keyPayload, u" \n\t"_qs,
                                 u"\u00a0\u3000"_qs};
        for (const QString &copy : copies) {
            _a->clipboard.setText(copy);
            QTest::qWait(20);
        }
        QVERIFY(ClipQueue::writeFile(_a->queueDir, QStringLiteral("1"),
                                     keyPayload.toLatin1() + "\r\n"));
        QVERIFY(ClipQueue::writeFile(_a->queueDir, QStringLiteral("2"), "\n\n"));
        QTRY_VERIFY(queueFiles(*_a).isEmpty());
        _a->clipboard.setText(QStringLiteral("an ordinary copy"));
        QTRY_COMPARE(_b->clipboard.text(), QStringLiteral("an ordinary copy"));
        QCOMPARE(roomTexts(), QStringList{QStringLiteral("an ordinary copy")});
    }

    void refusedQueuedClipIsParkedOnItsThirdStrike() {
        startBoth();
        _room->refuse = [](const QJsonObject &clip) {
            return clip.value(u"ciphertext").toString().size() > 2000;
        };
        const QByteArray longText(3000, 'x');
        for (int round = 1; round <= 3; ++round) {
            if (round == 3) {
                QTest::ignoreMessage(QtDebugMsg, "ClipQueue: parked unprocessable clip 1-long");
            }
            // Written in one step: one change report, one run with both clips.
            QVERIFY(ClipQueue::writeFile(_a->queueDir, QStringLiteral("1-long"), longText));
            QVERIFY(ClipQueue::writeFile(_a->queueDir, QStringLiteral("2-round"),
                                         QByteArray::number(round)));
            QTRY_COMPARE(_b->clipboard.text(), QString::number(round));
            QTRY_VERIFY(!queueFiles(*_a).contains(QStringLiteral("2-round")));
            // The refused clip is back on disk (or parked after the third strike).
            QTRY_COMPARE(queueFiles(*_a).size(), 1);
            _now = _now + 16s; // past the short cooldown
        }
        QCOMPARE(queueFiles(*_a), QStringList{QStringLiteral("1-long.dead")});
        QCOMPARE(_room->clips.size(), 3);
    }

    void queueIsBoundedAfterADrain() {
        // Nothing can be sent: the run ends at once, and the bound pass must follow it
        // all the same.
        _room->online = false;
        test::await(_a->controller->start(PairingKey::fromQrPayload(keyPayload)));
        QVERIFY(ClipQueue::ensureDirectory(_a->queueDir));
        // By the queue's clock every file written now is a day old.
        _now = _now + 25h;
        const QByteArray kilobyte(1024, 'x');
        for (int i = 0; i < ClipQueue::maxQueueFiles + 5; ++i) {
            QVERIFY(ClipQueue::writeFile(
                _a->queueDir, QStringLiteral("clip-%1").arg(i, 3, 10, QLatin1Char('0')), kilobyte));
        }
        QVERIFY(ClipQueue::writeFile(_a->queueDir, QStringLiteral("given-up.dead"), "parked"));
        QTRY_COMPARE(queueFiles(*_a).size(), ClipQueue::maxQueueFiles);
        QVERIFY(!queueFiles(*_a).contains(QStringLiteral("given-up.dead")));
        // The lowest names go first.
        QCOMPARE(queueFiles(*_a).front(), QStringLiteral("clip-005"));
    }

    void disposedControllerDoesNothing() {
        startBoth();
        _a->clipboard.setText(QStringLiteral("kept"));
        QTRY_COMPARE(_b->controller->items().size(), 1);
        _b->controller->dispose();
        test::await(_b->controller->deleteItems(_b->controller->items()));
        test::await(_b->controller->clearAll());
        _b->clipboard.setText(QStringLiteral("after dispose"));
        QTest::qWait(50);
        QCOMPARE(_room->clips.size(), 1);
        QCOMPARE(clipsSent(), 1);
    }
};

QTEST_MAIN(TestClipController)
#include "tst_clip_controller.moc"
