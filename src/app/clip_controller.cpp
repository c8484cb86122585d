#include "app/clip_controller.h"

#include "app/history_cache.h"
#include "app/pin_board.h"
#include "core/crypto/primitives.h"
#include "core/files/file_clip.h"
#include "core/history/sealed_picture.h"
#include "core/models/errors.h"
#include "core/state/state_store.h"
#include "core/state/sync_kinds.h"
#include "dovrel/config.h"
#include "platform/device_name.h"
#include "platform/formatted_text.h"
#include "platform/image_clipboard.h"
#include "platform/system_clipboard.h"

#include <QDebug>
#include <QMimeData>
#include <QSet>
#include <algorithm>

namespace dovrel {

namespace {

/// Writes history texts to the clipboard the controller was given, so the whole
/// controller runs against one (possibly fake) clipboard.
class ControllerClipboardWriter final : public ClipboardWriter {
public:
    explicit ControllerClipboardWriter(SystemClipboard *clipboard)
        : _clipboard(clipboard) {}
    QCoro::Task<> setText(QString text, QString html) override {
        if (html.isEmpty()) {
            _clipboard->setText(text);
        } else {
            _clipboard->setMimeData(formattedTextData(text, html));
        }
        co_return;
    }

private:
    QPointer<SystemClipboard> _clipboard;
};

// Closing waits for the connection to go; the store must live until then even when
// the controller that owned it is already gone.
QCoro::Task<> closeAndRelease(std::unique_ptr<WebSocketClipStore> store) {
    WebSocketClipStore *raw = store.release();
    try {
        co_await raw->close();
    } catch (...) {
        // Nothing to report: the store is being thrown away.
    }
    raw->deleteLater();
}

/// The drainer's upload: not a lambda coroutine, so nothing it needs lives in a
/// closure that may be gone when it resumes.
QCoro::Task<> pushFromQueue(QPointer<ClipController> controller, ClipQueueItem item,
                            QCoro::Task<> (ClipController::*push)(ClipQueueItem)) {
    if (!controller) {
        throw Error(QStringLiteral("The clip controller is gone"));
    }
    QCoro::Task<> pushing = (controller.data()->*push)(std::move(item));
    co_await std::move(pushing);
}

// The clipboard's senders, for the same reason not lambda coroutines.
QCoro::Task<> pushCopiedText(QPointer<ClipController> controller, QString text, QString html) {
    if (controller) {
        QCoro::Task<> pushing = controller->pushText(std::move(text), std::move(html));
        co_await std::move(pushing);
    }
}

QCoro::Task<> pushCopiedImage(QPointer<ClipController> controller, QByteArray bytes,
                              std::optional<QString> mime) {
    if (controller) {
        QCoro::Task<> pushing = controller->pushImage(std::move(bytes), std::move(mime), false);
        co_await std::move(pushing);
    }
}

QCoro::Task<> pushCopiedFiles(QPointer<ClipController> controller, QStringList paths) {
    if (controller) {
        QCoro::Task<> pushing = controller->pushFiles(std::move(paths));
        co_await std::move(pushing);
    }
}

/// The queue's bound pass after a drain run, however the run ended.
QCoro::Task<> boundAfter(QCoro::Task<> draining, ClipQueue *queue) {
    try {
        co_await std::move(draining);
    } catch (const std::exception &) {
        // The drain's own bookkeeping has dealt with it; the bound pass still runs.
    }
    queue->enforceBound();
}

} // namespace

ClipController::ClipController(QString deviceId, Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , _deviceId(std::move(deviceId))
    , _deps(std::move(dependencies)) {
    Q_ASSERT(_deps.clipboard);
    if (!_deps.preferences) {
        _deps.preferences = std::make_shared<SettingsPreferences>();
    }
    if (_deps.relayUrl.isEmpty()) {
        _deps.relayUrl = QUrl(QString::fromUtf8(config::defaultRelayUrl));
    }
    if (!_deps.storeFactory) {
        _deps.storeFactory = [url = _deps.relayUrl](QString room) {
            return WebSocketClipStore::connectTo(url, std::move(room));
        };
    }
    if (!_deps.clock) {
        _deps.clock = Timestamp::now;
    }
    if (!_deps.deviceName) {
        _deps.deviceName = [preferences = _deps.preferences] {
            return resolveDeviceName(preferences);
        };
    }
    if (!_deps.queue) {
        _deps.queue = &ClipQueue::shared();
    }
    if (!_deps.shareChannel) {
        _ownShareChannel = std::make_unique<MethodChannel>(ShareChannel::channelName());
        _deps.shareChannel = _ownShareChannel.get();
    }
    _shareChannel = std::make_unique<ShareChannel>(*_deps.shareChannel);
    if (!_deps.folderOpener) {
        _deps.folderOpener = std::make_shared<DesktopFolderOpener>();
    }

    QPointer<ClipController> self(this);
    ClipboardSync::Dependencies clipDeps;
    clipDeps.clipboard = _deps.clipboard;
    clipDeps.preferences = _deps.preferences;
    clipDeps.clock = _deps.clock;
    clipDeps.sendText = [self](QString text, QString html) {
        return pushCopiedText(self, std::move(text), std::move(html));
    };
    clipDeps.sendImage = [self](QByteArray bytes, std::optional<QString> mime) {
        return pushCopiedImage(self, std::move(bytes), std::move(mime));
    };
    clipDeps.sendFiles = [self](QStringList paths) {
        return pushCopiedFiles(self, std::move(paths));
    };
    // Where the platform's own clipboard access cannot see an image, the native side
    // may; on this desktop it gives none.
    clipDeps.nativeImage = [channel = _shareChannel.get()] { return channel->readClipImage(); };
    _clipSync = std::make_unique<ClipboardSync>(std::move(clipDeps));
}

ClipController::~ClipController() {
    dispose();
}

QCoro::Task<> ClipController::start(PairingKey key) {
    QPointer<ClipController> self(this);
    std::shared_ptr<const CryptoBox> box = co_await key.cryptoBox();
    const QString roomToken = co_await key.roomToken();
    const QString pinsToken = co_await key.pinsRoomToken();
    std::shared_ptr<StateStore> state = std::make_shared<PrefsStateStore>(_deps.preferences);
    if (!self || _disposed) {
        co_return;
    }
    _box = box;
    _engine =
        std::make_shared<SyncEngine>(box, key, state, _deviceId, _deps.deviceName, _deps.clock);
    _engine->setProgress(_deps.progress);
    // The interface runs all day: a history of screenshots keeps its pictures sealed
    // and opens one only when it is shown, previewed or copied.
    _historyStore = std::make_shared<HistoryStore>(
        box, std::make_shared<ControllerClipboardWriter>(_deps.clipboard),
        HistoryStore::defaultLimit, HistoryStore::Pictures::Sealed);
    _prefs = _deps.preferences;
    _cacheKey = historycache::keyFor(roomToken);
    // Before the cached list is shown: its cards of files saved here offer their folder.
    _savedFilesKey = savedfiles::keyFor(roomToken);
    _savedFiles = savedfiles::read(*_prefs, _savedFilesKey);

    if (const auto cached = _prefs->getString(_cacheKey)) {
        try {
            QList<HistoryItem> items =
                co_await _historyStore->project(historycache::decode(*cached));
            if (!self) {
                co_return;
            }
            _setItems(std::move(items));
        } catch (const std::exception &) {
            // A damaged cache only costs the early list; the relay's report rebuilds it.
        }
        if (!self || _disposed) {
            co_return;
        }
    }

    _store = _deps.storeFactory(roomToken);
    // The join names the sealed clips the cache holds; the relay sends only the rest.
    _store->hold(historycache::held(_prefs, _cacheKey));
    _subscriptions << connect(_store.get(), &WebSocketClipStore::history, this,
                              [this](const QList<RemoteClip> &clips) { _onHistory(clips); });
    _subscriptions << connect(_store.get(), &WebSocketClipStore::incoming, this,
                              [this](const RemoteClip &clip) { _onIncoming(clip); });
    _subscriptions << connect(_store.get(), &WebSocketClipStore::connected, this,
                              &ClipController::_onConnectionChange);
    _subscriptions << connect(_store.get(), &WebSocketClipStore::unackedChanged, this,
                              [this](qsizetype count) {
                                  _unacked = count;
                                  _updateWaiting();
                              });
    if (_deps.progress) {
        _subscriptions << connect(_store.get(), &WebSocketClipStore::sendProgress, this,
                                  &ClipController::_onSendProgress);
        _subscriptions << connect(_store.get(), &WebSocketClipStore::receiveProgress, this,
                                  &ClipController::_onReceiveProgress);
        _subscriptions << connect(
            _store.get(), &WebSocketClipStore::receiveEnded, _deps.progress,
            [progress = _deps.progress] { progress->end(ClipProgress::Stage::Receiving); });
    }
    _onConnected(_store->isConnected());
    // Only listed: what arrives in the pins room never reaches the engine or the
    // clipboard.
    _pins = std::make_unique<PinBoard>(_store.get(), _deps.storeFactory(pinsToken), box);
    _subscriptions << connect(_pins.get(), &PinBoard::itemsChanged, this,
                              &ClipController::pinnedChanged);
    // A clip shared into the queue while connected goes out at once.
    _queueWatch = _deps.queue->watch();
    if (_queueWatch) {
        connect(_queueWatch.get(), &ClipQueueWatch::changed, this, [this] { _drainQueue(); });
    }

    _clipSync->resume();
    // Queued: a change report caused by our own write is handled after the write's
    // bookkeeping, never inside it.
    _subscriptions << connect(
        _deps.clipboard, &SystemClipboard::changed, this, [this] { onClipboardChanged(); },
        Qt::QueuedConnection);
    _watcherStarted = true;

    _ready = true;
    Q_EMIT readyChanged();

    _shareChannel->listen(_shareCallbacks());
    co_await _shareChannel->initial(_shareCallbacks());
}

ShareCallbacks ClipController::_shareCallbacks() {
    QPointer<ClipController> self(this);
    return ShareCallbacks{[self](const QString &text) {
                              if (self) {
                                  self->_pushLocal(text, QString());
                              }
                          },
                          [self](const QByteArray &bytes, const QString &mime) {
                              if (self) {
                                  self->_pushLocalImage(
                                      bytes, mime.isEmpty() ? std::nullopt : std::optional(mime),
                                      false);
                              }
                          }};
}

QCoro::Task<> ClipController::_onHistory(QList<RemoteClip> clips) {
    QPointer<ClipController> self(this);
    std::shared_ptr<HistoryStore> historyStore = _historyStore;
    if (!historyStore) {
        co_return;
    }
    QList<HistoryItem> items;
    try {
        items = co_await historyStore->project(clips);
    } catch (const std::exception &) {
        // The list and the cache stay as they were.
        co_return;
    }
    if (!self || _disposed) {
        co_return;
    }
    _setItems(std::move(items));
    if (_prefs) {
        // Only what is shown: the cache fills the list before the relay answers, and
        // what did not open has no place in it.
        _prefs->setString(_cacheKey, historycache::encode(clips, _items));
        _keepSavedFiles(&_projected);
    }
}

void ClipController::_keepSavedFiles(const QList<HistoryItem> *inRoom) {
    if (!_prefs || _savedFilesKey.isEmpty()) {
        return;
    }
    if (inRoom) {
        // The files themselves stay where they are; only clips gone from the room are
        // forgotten.
        QSet<QString> hashes;
        for (const HistoryItem &item : *inRoom) {
            hashes.insert(item.hash);
        }
        for (auto it = _savedFiles.begin(); it != _savedFiles.end();) {
            it = hashes.contains(it.key()) ? std::next(it) : _savedFiles.erase(it);
        }
    }
    savedfiles::write(*_prefs, _savedFilesKey, _savedFiles);
}

QCoro::Task<> ClipController::_onIncoming(RemoteClip clip) {
    QPointer<ClipController> self(this);
    std::shared_ptr<SyncEngine> engine = _engine;
    if (!engine) {
        co_return;
    }
    QList<SyncAction> actions;
    try {
        actions = co_await engine->onRemoteSnapshot(clip);
    } catch (const std::exception &) {
        // A clip that cannot be opened is not applied.
        co_return;
    }
    for (SyncAction &action : actions) {
        if (!self || _disposed) {
            co_return;
        }
        auto *apply = std::get_if<ApplyToClipboard>(&action);
        if (!apply) {
            continue;
        }
        if (apply->clip.kind == clipkind::file) {
            QCoro::Task<> saving = _saveFiles(apply->clip.hash, std::move(apply->text), nullptr);
            co_await std::move(saving);
            continue;
        }
        // An image goes on the clipboard sealed, opened again when something pastes it.
        std::shared_ptr<const SealedPicture> sealed;
        if (apply->clip.isImage() && _box) {
            sealed = std::make_shared<const SealedPicture>(apply->clip, _box,
                                                           crypto::decodedBase64Size(apply->text));
        }
        QCoro::Task<> writing = _clipSync->writeRemote(apply->text, apply->clip.html,
                                                       apply->clip.isImage(), std::move(sealed));
        co_await std::move(writing);
        if (apply->clip.isImage()) {
            // An image's base64 text is plaintext that nothing needs once its bytes are
            // on the clipboard.
            crypto::wipe(apply->text);
        }
    }
}

void ClipController::_onSendProgress(const QString &hash, qint64 written, qint64 size) {
    ClipProgress *progress = _deps.progress;
    if (progress->stage() != ClipProgress::Stage::Sending || progress->hash() != hash) {
        progress->begin(ClipProgress::Stage::Sending, hash, size);
    }
    progress->advance(written);
    if (written >= size) {
        progress->end(ClipProgress::Stage::Sending, hash);
    }
}

void ClipController::_onReceiveProgress(qint64 received) {
    ClipProgress *progress = _deps.progress;
    if (progress->stage() != ClipProgress::Stage::Receiving) {
        progress->begin(ClipProgress::Stage::Receiving, QString(), 0);
    }
    progress->advance(received);
}

void ClipController::_onConnectionChange(bool value) {
    if (!value && _deps.progress) {
        // What was on its way over the connection that dropped is not coming.
        _deps.progress->end(ClipProgress::Stage::Sending);
    }
    _onConnected(value);
    if (value) {
        _drainQueue();
    }
}

bool ClipController::_canPush() const {
    return !_disposed && _store && _store->isConnected();
}

void ClipController::_drainQueue() {
    if (!_drainer) {
        QPointer<ClipController> self(this);
        _drainer = std::make_unique<QueueDrainer>(
            [self](ClipQueueItem item) {
                return pushFromQueue(self, std::move(item), &ClipController::_pushQueued);
            },
            // Shared clips wait in the queue while this device sends nothing: they were
            // shared while it did (sharing is refused otherwise), so they are not dropped.
            [self] {
                return self && self->_canPush() &&
                       syncmode::sends(syncmode::read(*self->_deps.preferences));
            },
            QueueDrainer::Options{_deps.queue});
    }
    // Not waited for; a run keeps itself alive and ends when the controller is gone.
    boundAfter(_drainer->run(), _deps.queue);
}

QCoro::Task<> ClipController::_pushQueued(ClipQueueItem item) {
    QPointer<ClipController> self(this);
    if (!_canPush()) {
        throw Error(QStringLiteral("Not connected to the relay"));
    }
    const std::chrono::milliseconds timeout = _deps.queuedClipTimeout;
    ClipSettleWatch verdicts(_store.get());
    std::shared_ptr<Preferences> prefs = _prefs;
    const std::optional<QString> previous =
        prefs ? prefs->getString(PrefsStateStore::lastAppliedHashKey) : std::nullopt;
    QStringList hashes;
    if (item.bytes) {
        QCoro::Task<QStringList> pushing =
            _pushLocalImage(std::move(*item.bytes), std::move(item.mime), true);
        hashes = co_await std::move(pushing);
    } else {
        QString text = item.text.value_or(QString());
        if (SyncEngine::isBlank(text) || (_engine && _engine->isGroupKey(text))) {
            // The engine would refuse it like every sender; said here so that a shared
            // clip does not vanish from the queue without a word. Never the text itself.
            qWarning().noquote() << QStringLiteral("ClipController: a queued text was not sent: "
                                                   "it is only white space or the group's key");
            co_return;
        }
        QCoro::Task<QStringList> pushing = _pushLocal(std::move(text), QString());
        hashes = co_await std::move(pushing);
    }
    if (hashes.isEmpty()) {
        co_return; // nothing new to send: already sent or applied here
    }
    QCoro::Task<bool> waiting = verdicts.wait(hashes, timeout);
    const bool taken = co_await std::move(waiting);
    if (taken) {
        co_return;
    }
    // The engine recorded the clip as sent; it was not, so sending it again later must
    // not be taken for a repeat.
    if (prefs && prefs->getString(PrefsStateStore::lastAppliedHashKey) == hashes.back()) {
        if (previous) {
            prefs->setString(PrefsStateStore::lastAppliedHashKey, *previous);
        } else {
            prefs->remove(PrefsStateStore::lastAppliedHashKey);
        }
    }
    throw Error(QStringLiteral("The relay did not take the queued clip"));
}

QCoro::Task<> ClipController::pushText(QString text, QString html) {
    QCoro::Task<QStringList> pushing = _pushLocal(std::move(text), std::move(html));
    co_await std::move(pushing);
}

QCoro::Task<> ClipController::pushImage(QByteArray bytes, std::optional<QString> mime,
                                        bool fromQueue) {
    QCoro::Task<QStringList> pushing =
        _pushLocalImage(std::move(bytes), std::move(mime), fromQueue);
    co_await std::move(pushing);
}

QCoro::Task<> ClipController::pushFiles(QStringList paths) {
    QCoro::Task<QStringList> pushing = _pushLocalFiles(std::move(paths));
    co_await std::move(pushing);
}

QString ClipController::filesFolder() {
    return safesaver::downloadFolder();
}

bool ClipController::openFolder(const HistoryItem &item) {
    // The folder this device recorded when it saved them: an item's own savedFolder may
    // come from anywhere the item was made.
    const auto saved = _savedFiles.constFind(item.hash);
    if (saved == _savedFiles.cend()) {
        return false;
    }
    return _deps.folderOpener->open(QUrl::fromLocalFile(saved->folder));
}

QCoro::Task<QStringList> ClipController::_pushLocalFiles(QStringList paths) {
    QPointer<ClipController> self(this);
    if (_disposed || !_engine || !_store) {
        co_return {};
    }
    Q_EMIT fileProgress(QString(), QStringLiteral("reading"));
    std::optional<fileclip::Prepared> prepared;
    QString failure;
    try {
        prepared = co_await fileclip::prepareOnWorker(std::move(paths), sendlimits::fileBytes);
    } catch (const Error &error) {
        failure = error.message();
    }
    if (!self) {
        co_return {};
    }
    if (!prepared) {
        Q_EMIT fileProgress(QString(), QString());
        Q_EMIT notSent(failure);
        co_return {};
    }
    for (const QString &skipped : std::as_const(prepared->skipped)) {
        qInfo().noquote() << skipped;
    }
    std::shared_ptr<SyncEngine> engine = _engine;
    if (!engine || _disposed) {
        co_return {};
    }
    Q_EMIT fileProgress(QString(), QStringLiteral("sealing"));
    QList<SyncAction> actions;
    try {
        actions = co_await engine->onLocalFiles(std::move(prepared->plaintext));
    } catch (const Error &error) {
        failure = error.message();
    }
    if (!self) {
        co_return {};
    }
    Q_EMIT fileProgress(QString(), QString());
    if (!failure.isEmpty()) {
        Q_EMIT notSent(failure);
        co_return {};
    }
    for (const SyncAction &action : std::as_const(actions)) {
        if (const auto *held = std::get_if<HoldBack>(&action)) {
            _localFiles.insert(held->clip.hash, prepared->files);
        } else if (const auto *upload = std::get_if<UploadClip>(&action)) {
            _localFiles.insert(upload->clip.hash, prepared->files);
        }
    }
    QCoro::Task<QStringList> appending = _appendAll(std::move(actions));
    co_return co_await std::move(appending);
}

QCoro::Task<> ClipController::_saveFiles(QString hash, QString plaintext,
                                         std::shared_ptr<const SealedPicture> sealed) {
    QPointer<ClipController> self(this);
    std::optional<safesaver::Saved> saved;
    QString failure;
    try {
        if (sealed) {
            Q_EMIT fileProgress(hash, QStringLiteral("opening"));
            QByteArray content = co_await SealedPicture::openOnWorker(sealed);
            if (!self || _disposed) {
                co_return;
            }
            Q_EMIT fileProgress(hash, QStringLiteral("saving"));
            saved = co_await fileclip::saveBytesOnWorker(std::move(content), filesFolder());
        } else {
            Q_EMIT fileProgress(hash, QStringLiteral("saving"));
            saved = co_await fileclip::saveOnWorker(std::move(plaintext), filesFolder());
        }
    } catch (const Error &error) {
        failure = error.message();
    }
    if (!self || _disposed) {
        co_return;
    }
    Q_EMIT fileProgress(hash, QString());
    if (!saved) {
        Q_EMIT filesNotSaved(QStringLiteral("Files not saved: %1").arg(failure));
        co_return;
    }
    _savedFiles.insert(hash, savedfiles::Location{saved->folder, saved->paths});
    _keepSavedFiles();
    _mergeItems();
    try {
        _clipSync->writeFiles(saved->paths);
    } catch (const Error &error) {
        Q_EMIT filesNotSaved(QStringLiteral("Files saved in %1, not put on the clipboard: %2")
                                 .arg(saved->folder, error.message()));
    }
    Q_EMIT filesSaved(hash, saved->folder, saved->paths);
}

void ClipController::_onConnected(bool value) {
    if (_connected == value) {
        return;
    }
    _connected = value;
    Q_EMIT connectedChanged();
    _updateWaiting();
}

void ClipController::_updateWaiting() {
    // While connected every unconfirmed clip has gone out, and the relay's answer is a
    // round trip away: counting them would flash the count at every copy.
    const int waiting = _connected ? 0 : int(_unacked);
    if (waiting == _waiting) {
        return;
    }
    _waiting = waiting;
    Q_EMIT waitingChanged();
}

QCoro::Task<> ClipController::onClipboardChanged() {
    if (_disposed) {
        co_return;
    }
    QCoro::Task<> handling = _clipSync->onClipboardChanged();
    co_await std::move(handling);
}

QCoro::Task<QStringList> ClipController::_pushLocal(QString text, QString html) {
    QPointer<ClipController> self(this);
    if (_disposed || !_engine || !_store) {
        co_return {};
    }
    std::shared_ptr<SyncEngine> engine = _engine;
    const qsizetype length = text.toUtf8().size();
    if (!sendlimits::fits(clipkind::text, length)) {
        // The engine would pass over it in silence; the person who copied it is told.
        Q_EMIT notSent(sendlimits::notSentMessage(clipkind::text, length));
        co_return {};
    }
    ClipEvent event(std::move(text), length);
    event.html = std::move(html);
    QList<SyncAction> actions = co_await engine->onLocalClip(std::move(event));
    if (!self) {
        co_return {};
    }
    QCoro::Task<QStringList> appending = _appendAll(std::move(actions));
    co_return co_await std::move(appending);
}

QCoro::Task<QStringList>
ClipController::_pushLocalImage(QByteArray bytes, std::optional<QString> mime, bool fromQueue) {
    QPointer<ClipController> self(this);
    if (_disposed) {
        co_return {};
    }
    QCoro::Task<bool> judging = _clipSync->mayUploadImage(bytes, fromQueue);
    const bool mayUpload = co_await std::move(judging);
    if (!self || _disposed || !mayUpload) {
        co_return {};
    }
    if (!_engine || !_store) {
        co_return {};
    }
    std::shared_ptr<SyncEngine> engine = _engine;
    const RelayImage image = ImageClipboard::prepareForRelay(std::move(bytes), std::move(mime));
    if (!sendlimits::fits(clipkind::image, image.bytes.size())) {
        // The relay client would drop its ciphertext in silence.
        Q_EMIT notSent(sendlimits::notSentMessage(clipkind::image, image.bytes.size()));
        co_return {};
    }
    QList<SyncAction> actions =
        co_await engine->onLocalImage(crypto::encodeBase64(image.bytes), image.mime);
    if (!self) {
        co_return {};
    }
    QCoro::Task<QStringList> appending = _appendAll(std::move(actions));
    co_return co_await std::move(appending);
}

QCoro::Task<QStringList> ClipController::_appendAll(QList<SyncAction> actions) {
    QPointer<ClipController> self(this);
    QStringList hashes;
    for (const SyncAction &action : actions) {
        if (!self || _disposed || !_store) {
            co_return hashes;
        }
        if (const auto *held = std::get_if<HoldBack>(&action)) {
            _hold(*held);
        }
        if (const auto *upload = std::get_if<UploadClip>(&action)) {
            // The name the engine sealed in, asked for at every clip: it may have been
            // changed since the last one, here or by another program of this device.
            _deviceName = upload->details.device;
            hashes.append(upload->clip.hash);
            co_await _store->append(upload->clip);
        }
    }
    co_return hashes;
}

QCoro::Task<> ClipController::applyItem(HistoryItem item) {
    QPointer<ClipController> self(this);
    if (!_engine || !_historyStore) {
        co_return;
    }
    std::shared_ptr<SyncEngine> engine = _engine;
    if (item.isFile()) {
        // The files saved before, when they are still where they were put; otherwise
        // saved again from the sealed clip.
        co_await engine->noteApplied(item.hash);
        if (!self || _disposed) {
            co_return;
        }
        const auto saved = _savedFiles.constFind(item.hash);
        if (saved != _savedFiles.cend() && fileclip::allPresent(saved->paths)) {
            try {
                _clipSync->writeFiles(saved->paths);
            } catch (const Error &error) {
                Q_EMIT filesNotSaved(error.message());
            }
            co_return;
        }
        if (!item.picture) {
            co_return;
        }
        QCoro::Task<> saving = _saveFiles(item.hash, QString(), item.picture);
        co_await std::move(saving);
        co_return;
    }
    const bool image = item.isImage() && item.hasPicture();
    QByteArray bytes;
    if (image && item.bytes) {
        bytes = *item.bytes;
    } else if (image) {
        // Opened first: a picture that cannot be opened leaves everything as it was.
        try {
            bytes = co_await SealedPicture::openOnWorker(item.picture);
        } catch (const Error &) {
            // Names no content; the clipboard keeps what it had.
            qWarning().noquote() << QStringLiteral(
                "ClipController: an image could not be opened to copy it");
            co_return;
        }
        if (!self || _disposed) {
            co_return;
        }
    }
    co_await engine->noteApplied(item.hash);
    if (!self) {
        co_return;
    }
    if (image) {
        QCoro::Task<> writing = _clipSync->writeImage(std::move(bytes), item.picture);
        co_await std::move(writing);
        co_return;
    }
    _clipSync->noteWrittenText(item.text);
    std::shared_ptr<HistoryStore> historyStore = _historyStore;
    co_await historyStore->applyItem(std::move(item));
}

QCoro::Task<> ClipController::deleteItems(QList<HistoryItem> items) {
    if (_disposed || !_store) {
        co_return;
    }
    QStringList hashes;
    hashes.reserve(items.size());
    for (const HistoryItem &item : items) {
        hashes.append(item.hash);
    }
    // A held copy is only here: deleting it is forgetting it. The relay is still asked,
    // in case the same content reached the room from elsewhere.
    if (_held.removeIf([&](const Held &held) { return hashes.contains(held.clip.hash); }) > 0) {
        _mergeItems();
    }
    co_await _store->deleteHashes(std::move(hashes));
}

QCoro::Task<> ClipController::clearAll() {
    if (_disposed || !_store) {
        co_return;
    }
    if (!_held.isEmpty()) {
        _held.clear();
        _mergeItems();
    }
    co_await _store->clearAll();
}

QCoro::Task<> ClipController::sendHeld(QString hash) {
    QPointer<ClipController> self(this);
    if (_disposed || !_store || !_engine) {
        co_return;
    }
    const auto held = std::find_if(_held.begin(), _held.end(), [&](const Held &entry) {
        return entry.clip.hash == hash && !entry.item.notSent.isEmpty();
    });
    if (held == _held.end()) {
        co_return;
    }
    // Without its note from now on: pressed twice, it is sent once.
    held->item.notSent.clear();
    const EncryptedClip clip = held->clip;
    _mergeItems();
    std::shared_ptr<SyncEngine> engine = _engine;
    co_await engine->noteSending(clip.hash);
    if (!self || _disposed || !_store) {
        co_return;
    }
    co_await _store->append(clip);
}

void ClipController::_hold(const HoldBack &held) {
    const RemoteClip sealed(held.clip.ciphertext, held.clip.iv, held.clip.hash, QString(),
                            QString(), QString(), QString(), _deps.clock());
    HistoryItem item(QString(), held.clip.hash, held.details.device, held.details.kind,
                     held.details.mime, std::nullopt, sealed.ts);
    item.source = held.details.source;
    // Sealed like the room's pictures: opened only to show or copy it.
    item.picture = std::make_shared<const SealedPicture>(sealed, _box, held.bytes);
    if (item.isFile()) {
        item.files = _localFiles.value(held.clip.hash);
        item.notSent = synckinds::heldFilesNote(held.limit);
    } else {
        item.notSent = synckinds::heldNote(held.limit);
    }
    _held.append(Held{held.clip, std::move(item)});
    _mergeItems();
}

QList<HistoryItem> ClipController::pinnedItems() const {
    return _pins ? _pins->items() : QList<HistoryItem>();
}

QCoro::Task<> ClipController::pinItem(HistoryItem item) {
    if (_disposed || !_pins) {
        co_return;
    }
    QCoro::Task<> pinning = _pins->pin(item.hash);
    co_await std::move(pinning);
}

QCoro::Task<> ClipController::unpinItem(HistoryItem item) {
    if (_disposed || !_pins) {
        co_return;
    }
    QCoro::Task<> unpinning = _pins->unpin(item.hash);
    co_await std::move(unpinning);
}

QCoro::Task<> ClipController::clearPins() {
    if (_disposed || !_pins) {
        co_return;
    }
    co_await _pins->clear();
}

void ClipController::_setItems(QList<HistoryItem> items) {
    _projected = std::move(items);
    // A held copy that reached the room (sent from here, or the same picture from
    // another device) is shown as the room's.
    QSet<QString> inRoom;
    for (const HistoryItem &item : std::as_const(_projected)) {
        inRoom.insert(item.hash);
    }
    _held.removeIf([&](const Held &held) { return inRoom.contains(held.clip.hash); });
    _mergeItems();
}

void ClipController::_mergeItems() {
    QList<HistoryItem> items = _projected;
    for (HistoryItem &item : items) {
        if (const auto saved = _savedFiles.constFind(item.hash); saved != _savedFiles.cend()) {
            item.savedFolder = saved->folder;
            item.savedPaths = saved->paths;
        }
    }
    for (const Held &held : std::as_const(_held)) {
        const auto at = std::find_if(items.begin(), items.end(), [&](const HistoryItem &item) {
            return item.ts < held.item.ts;
        });
        items.insert(at, held.item);
    }
    _items = std::move(items);
    Q_EMIT itemsChanged();
}

void ClipController::dispose() {
    if (_disposed) {
        return;
    }
    _disposed = true;
    _queueWatch.reset();
    for (const QMetaObject::Connection &subscription : std::as_const(_subscriptions)) {
        disconnect(subscription);
    }
    _subscriptions.clear();
    _watcherStarted = false;
    _clipSync->pause();
    _shareChannel->listen(ShareCallbacks{});
    if (_pins) {
        _pins->dispose();
    }
    if (_store) {
        closeAndRelease(std::move(_store));
    }
    if (_deps.progress) {
        _deps.progress->end(ClipProgress::Stage::Sending);
        _deps.progress->end(ClipProgress::Stage::Receiving);
    }
}

} // namespace dovrel
