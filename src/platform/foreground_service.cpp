/*
 * Keeps clipboard sync running in a background service while no interface is open. ForegroundTask
 * holds the one registered BackgroundSyncHandler, and ForegroundServiceManager publishes whether
 * background sync is alive. On start and on each repeat event the handler loads the group key,
 * builds a SyncEngine and a relay store, drains the shared clip queue and scans screenshot
 * folders. While the interface keeps sending its alive message, the handler stops watching the
 * clipboard and holds back incoming clips. _stop raises _generation, so a start still loading the
 * key when stopped gives up.
 */
#include "platform/foreground_service.h"

#include "core/crypto/primitives.h"
#include "core/files/file_clip.h"
#include "core/models/errors.h"
#include "core/state/state_store.h"
#include "core/state/sync_kinds.h"
#include "core/sync/sync_engine.h"
#include "dovrel/config.h"
#include "platform/clipboard_sync.h"
#include "platform/device_id.h"
#include "platform/device_name.h"
#include "platform/image_clipboard.h"
#include "platform/queue_drainer.h"
#include "platform/secure_key_store.h"
#include "platform/system_clipboard.h"

#include <QCoroFuture>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace dovrel {

ForegroundServiceManager &ForegroundServiceManager::instance() {
    // Never destroyed: QML bindings and late signal handlers may still read it while
    // the program's statics are torn down.
    static auto *manager = new ForegroundServiceManager;
    return *manager;
}

void ForegroundServiceManager::setBackgroundSyncAlive(bool alive) {
    // Emits only on a real change, so repeated reports do not wake listeners.
    if (alive == _backgroundSyncAlive) {
        return;
    }
    _backgroundSyncAlive = alive;
    Q_EMIT backgroundSyncAliveChanged();
}

// ---- Task registration ----

namespace {

// Built on first call; setTaskHandler replaces the handler it holds, which destroys the previous
// one.
std::unique_ptr<ForegroundTaskHandler> &registeredHandler() {
    static std::unique_ptr<ForegroundTaskHandler> handler;
    return handler;
}

// Closing waits for the connection to go; the store must live until then.
QCoro::Task<> closeAndRelease(std::unique_ptr<WebSocketClipStore> store) {
    // Taken out of the unique_ptr so the store outlives this call while the close is awaited.
    // deleteLater runs whether close succeeds or throws.
    WebSocketClipStore *raw = store.release();
    try {
        co_await raw->close();
    } catch (...) {
        // Nothing to report: the store is being thrown away.
    }
    raw->deleteLater();
}

std::optional<QString> screenshotMime(const QString &fileName) {
    return ClipQueue::imageMimeForName(fileName);
}

// The clipboard's senders: not lambda coroutines, so nothing they need lives in a
// closure that may be gone when they resume.
QCoro::Task<> sendCopiedText(QPointer<BackgroundSyncHandler> handler, QString text, QString html,
                             QCoro::Task<> (BackgroundSyncHandler::*send)(QString, QString)) {
    // If the handler was destroyed since the copy, nothing is sent. The member pointer lets one
    // helper serve whichever private sender is passed in.
    if (handler) {
        QCoro::Task<> sending = (handler.data()->*send)(std::move(text), std::move(html));
        co_await std::move(sending);
    }
}

QCoro::Task<>
sendCopiedImage(QPointer<BackgroundSyncHandler> handler, QByteArray bytes,
                std::optional<QString> mime,
                QCoro::Task<> (BackgroundSyncHandler::*send)(QByteArray, std::optional<QString>)) {
    if (handler) {
        QCoro::Task<> sending = (handler.data()->*send)(std::move(bytes), std::move(mime));
        co_await std::move(sending);
    }
}

QCoro::Task<> sendCopiedFiles(QPointer<BackgroundSyncHandler> handler, QStringList paths,
                              QCoro::Task<> (BackgroundSyncHandler::*send)(QStringList)) {
    if (handler) {
        QCoro::Task<> sending = (handler.data()->*send)(std::move(paths));
        co_await std::move(sending);
    }
}

} // namespace

void ForegroundTask::setTaskHandler(std::unique_ptr<ForegroundTaskHandler> handler) {
    // The handler that was registered before is destroyed here, and its destructor stops its sync.
    registeredHandler() = std::move(handler);
}

ForegroundTaskHandler *ForegroundTask::taskHandler() {
    return registeredHandler().get();
}

void dovrelServiceCallback(BackgroundSyncHandler::Dependencies dependencies) {
    // Each call builds a fresh handler from the dependencies and registers it, replacing any
    // earlier one.
    ForegroundTask::setTaskHandler(
        std::make_unique<BackgroundSyncHandler>(std::move(dependencies)));
}

// ---- Handler ----

BackgroundSyncHandler::BackgroundSyncHandler(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , _deps(std::move(dependencies)) {
    // Every missing dependency gets a default here, so later code never checks for empty hooks.
    // The order matters: storeFactory captures relayUrl by value and deviceName captures
    // preferences, so both must be set before them.
    if (!_deps.clipboard) {
        _ownClipboard = std::make_unique<QtSystemClipboard>();
        _deps.clipboard = _ownClipboard.get();
    }
    if (!_deps.loadKey) {
        _deps.loadKey = []() -> QCoro::Task<std::optional<PairingKey>> {
            const SecureKeyStore store;
            co_return co_await store.load();
        };
    }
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
    if (!_deps.singleShot) {
        // The timer's context is this handler, so a timer pending at destruction never fires its
        // callback.
        _deps.singleShot = [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            QTimer::singleShot(delay, this, std::move(fire));
        };
    }
    if (!_deps.deviceName) {
        _deps.deviceName = [preferences = _deps.preferences] {
            return resolveDeviceName(preferences);
        };
    }
    if (!_deps.queue) {
        _deps.queue = &ClipQueue::shared();
    }
    if (!_deps.screenshotDirectories) {
        _deps.screenshotDirectories = defaultScreenshotDirectories();
    }
    // At time zero, _uiAlive is false with a real clock until the first alive message, so sync
    // starts watching the clipboard at once.
    _lastUiAlive = Timestamp::fromMicros(0);
    // Screenshots modified before this moment are never uploaded.
    _startedAt = _now();

    // The senders capture a QPointer rather than this, so a clipboard change reported after the
    // handler is gone sends nothing.
    QPointer<BackgroundSyncHandler> self(this);
    ClipboardSync::Dependencies clipDeps;
    clipDeps.clipboard = _deps.clipboard;
    clipDeps.preferences = _deps.preferences;
    clipDeps.clock = _deps.clock;
    clipDeps.sendText = [self](QString text, QString html) {
        return sendCopiedText(self, std::move(text), std::move(html),
                              &BackgroundSyncHandler::_sendCopiedText);
    };
    clipDeps.sendImage = [self](QByteArray bytes, std::optional<QString> mime) {
        return sendCopiedImage(self, std::move(bytes), std::move(mime),
                               &BackgroundSyncHandler::_sendCopiedImage);
    };
    clipDeps.sendFiles = [self](QStringList paths) {
        return sendCopiedFiles(self, std::move(paths), &BackgroundSyncHandler::_sendCopiedFiles);
    };
    _clipSync = std::make_unique<ClipboardSync>(std::move(clipDeps));
    // Queued: the report of our own write is handled after the write's bookkeeping.
    connect(_deps.clipboard, &SystemClipboard::changed, this,
            &BackgroundSyncHandler::_onClipboardChange, Qt::QueuedConnection);
}

BackgroundSyncHandler::~BackgroundSyncHandler() {
    _stop();
}

QStringList BackgroundSyncHandler::defaultScreenshotDirectories() {
#if defined(Q_OS_ANDROID)
    // Android's two usual screenshot folders; on other systems, the Screenshots folder inside
    // Pictures, or no folder when the system names no Pictures location.
    return {QStringLiteral("/storage/emulated/0/DCIM/Screenshots"),
            QStringLiteral("/storage/emulated/0/Pictures/Screenshots")};
#else
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (pictures.isEmpty()) {
        return {};
    }
    return {pictures + QStringLiteral("/Screenshots")};
#endif
}

Timestamp BackgroundSyncHandler::_now() const {
    return _deps.clock();
}

bool BackgroundSyncHandler::_uiAlive() const {
    // The window is inclusive: with an alive message at t, the interface counts as alive up to and
    // including t plus uiAliveWindow.
    return _now() - _lastUiAlive <= uiAliveWindow;
}

bool BackgroundSyncHandler::isRunning() const {
    // Both are set together at the end of a successful start; _stop moves the store out and resets
    // the engine.
    return _store && _engine;
}

void BackgroundSyncHandler::onStart() {
    // Returns at once when sync is already running or starting.
    _ensureRunning();
}

void BackgroundSyncHandler::onRepeatEvent() {
    // Called on each repeat event, so a failed or stopped start is retried on the next one.
    _ensureRunning();
    _drainThenBound();
    // Re-evaluated here because the interface's alive window may have closed since the last event.
    _updateWatching();
    if (_uiAlive()) {
        return;
    }
    // Exchanged out first, so a held clip is applied once only, even if a new clip arrives while
    // it is being written.
    if (std::optional<RemoteClip> clip = std::exchange(_pending, std::nullopt)) {
        _applyQuietly(std::move(*clip));
    }
    _scanScreenshots();
}

void BackgroundSyncHandler::onReceiveData(const QString &message) {
    // Any other message is ignored.
    if (message != uiAliveMessage) {
        return;
    }
    _lastUiAlive = _now();
    // While the interface is alive its controller handles the clipboard and remote
    // clips.
    _pending.reset();
    _updateWatching();
}

void BackgroundSyncHandler::onDestroy() {
    _stop();
}

QCoro::Task<> BackgroundSyncHandler::_ensureRunning() {
    // _starting covers the awaits below, so a second call during them does not build a second
    // engine or store.
    if (_store || _starting) {
        co_return;
    }
    QPointer<BackgroundSyncHandler> self(this);
    // Compared after each await: a _stop in between raises _generation, and the start then gives
    // up without building anything.
    const int generation = _generation;
    _starting = true;
    try {
        QCoro::Task<std::optional<PairingKey>> loading = _deps.loadKey();
        std::optional<PairingKey> key = co_await std::move(loading);
        // The handler was destroyed while the key was loading; no member may be touched, not even
        // _starting.
        if (!self) {
            co_return;
        }
        // No key (not paired) clears _starting, so the next repeat event tries again.
        if (!key || generation != _generation) {
            _starting = false;
            co_return;
        }
        std::shared_ptr<Preferences> prefs = _deps.preferences;
        QCoro::Task<QString> tokening = key->roomToken();
        const QString roomToken = co_await std::move(tokening);
        QCoro::Task<std::shared_ptr<const CryptoBox>> boxing = key->cryptoBox();
        std::shared_ptr<const CryptoBox> box = co_await std::move(boxing);
        if (!self) {
            co_return;
        }
        if (generation != _generation) {
            _starting = false;
            co_return;
        }
        auto state = std::make_shared<PrefsStateStore>(prefs);
        // The device's one id, shared with the application and the CLI: a fixed fallback
        // would make every service of the group take the others' clips for its own.
        const QString id = deviceId(*prefs);
        _engine = std::make_shared<SyncEngine>(box, *key, state, id, _deps.deviceName, _deps.clock);
        // The room token picks the relay room; the store is built only after the engine exists,
        // since incoming clips need it.
        _store = _deps.storeFactory(roomToken);
        // Kept in _subscriptions so _stop can cut these connections before the store is released.
        _subscriptions << connect(_store.get(), &WebSocketClipStore::connected, this,
                                  [this](bool up) {
                                      if (up) {
                                          _drainQueue();
                                      }
                                  });
        _subscriptions << connect(_store.get(), &WebSocketClipStore::incoming, this,
                                  &BackgroundSyncHandler::_onIncoming);
        // The watch may be null; the queue is then drained only on connect and on each repeat
        // event.
        _queueWatch = _deps.queue->watch();
        if (_queueWatch) {
            connect(_queueWatch.get(), &ClipQueueWatch::changed, this, [this] { _drainQueue(); });
        }
        // A store that is already connected may not report connected again, so the queue is
        // drained now.
        if (_store->isConnected()) {
            _drainQueue();
        }
        _starting = false;
        // Watching can start only now, since isRunning has just become true.
        _updateWatching();
    } catch (const std::exception &error) {
        // Errors from the key, token, box or store factory are reported through startFailed.
        // _starting is cleared so a later repeat event retries.
        if (!self) {
            co_return;
        }
        _starting = false;
        Q_EMIT startFailed(QString::fromUtf8(error.what()));
    }
}

void BackgroundSyncHandler::_onIncoming(const RemoteClip &clip) {
    if (_uiAlive()) {
        // Only the latest clip is held; a newer one replaces it. For example, if the last alive
        // message came 4 s ago, the timer fires after uiAliveWindow minus 4 s plus 200 ms.
        _pending = clip;
        // 200 ms after the interface's alive window would close without a new message.
        const auto closesIn = uiAliveWindow - (_now() - _lastUiAlive);
        const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(closesIn) +
                           std::chrono::milliseconds(200);
        QPointer<BackgroundSyncHandler> self(this);
        // Clamped so the delay is never negative if the clock moves between the two readings.
        _deps.singleShot(std::max(delay, std::chrono::milliseconds(0)), [self] {
            // A new alive message makes onReceiveData drop _pending, or keeps _uiAlive true; in
            // either case nothing is applied.
            if (!self || !self->_pending || self->_uiAlive()) {
                return;
            }
            RemoteClip held = std::move(*self->_pending);
            self->_pending.reset();
            self->_applyQuietly(std::move(held));
        });
        return;
    }
    // With no interface alive, the clip is applied at once, and any older held clip is dropped.
    _pending.reset();
    _applyQuietly(clip);
}

QCoro::Task<> BackgroundSyncHandler::_applyQuietly(RemoteClip clip) {
    try {
        // Exceptions end here, so callers that do not await this task never see them.
        QCoro::Task<> applying = _applyIncoming(std::move(clip));
        co_await std::move(applying);
    } catch (const std::exception &) {
        // A clip this group's key cannot open is not applied.
    }
}

QCoro::Task<> BackgroundSyncHandler::_applyIncoming(RemoteClip clip) {
    QPointer<BackgroundSyncHandler> self(this);
    // A local copy keeps the engine alive across the awaits even if _stop resets _engine.
    std::shared_ptr<SyncEngine> engine = _engine;
    if (!engine) {
        co_return;
    }
    QCoro::Task<QList<SyncAction>> judging = engine->onRemoteSnapshot(clip);
    const QList<SyncAction> actions = co_await std::move(judging);
    // Writing makes this handler the clipboard's keeper again, before the report of
    // the write comes in.
    _updateWatching();
    for (const SyncAction &action : actions) {
        if (!self) {
            co_return;
        }
        // Only ApplyToClipboard actions act here; every other kind of action is skipped.
        const auto *apply = std::get_if<ApplyToClipboard>(&action);
        if (!apply) {
            continue;
        }
        // A file clip's text is saved to the download folder, and the saved paths go on the
        // clipboard; other kinds are written as text, HTML or image.
        if (apply->clip.kind == clipkind::file) {
            QCoro::Task<> saving = _saveFiles(apply->text);
            co_await std::move(saving);
            continue;
        }
        QCoro::Task<> writing =
            _clipSync->writeRemote(apply->text, apply->clip.html, apply->clip.isImage());
        co_await std::move(writing);
    }
}

void BackgroundSyncHandler::_updateWatching() {
    // The clipboard is watched only while sync runs and no interface is alive; otherwise the
    // interface's controller handles it.
    if (isRunning() && !_uiAlive()) {
        _clipSync->resume();
    } else {
        _clipSync->pause();
    }
}

void BackgroundSyncHandler::_onClipboardChange() {
    // The interface's alive window may have closed since the last repeat event.
    _updateWatching();
    _clipSync->onClipboardChanged();
}

QCoro::Task<> BackgroundSyncHandler::_sendCopiedText(QString text, QString html) {
    std::shared_ptr<SyncEngine> engine = _engine;
    // When sync is not running, the copy is dropped.
    if (!engine || !_store) {
        co_return;
    }
    ClipEvent event = ClipEvent::of(text);
    event.html = std::move(html);
    co_await _uploadJudged(engine->onLocalClip(std::move(event)));
}

QCoro::Task<> BackgroundSyncHandler::_sendCopiedImage(QByteArray bytes,
                                                      std::optional<QString> mime) {
    QPointer<BackgroundSyncHandler> self(this);
    QCoro::Task<bool> judging = _clipSync->mayUploadImage(bytes, false);
    const bool mayUpload = co_await std::move(judging);
    // Checked after the await: a destroyed handler leaves the engine null, so nothing is sent.
    std::shared_ptr<SyncEngine> engine = self ? _engine : nullptr;
    if (!mayUpload || !engine || !_store) {
        co_return;
    }
    const RelayImage image = ImageClipboard::prepareForRelay(std::move(bytes), std::move(mime));
    co_await _uploadJudged(engine->onLocalImage(crypto::encodeBase64(image.bytes), image.mime));
}

QCoro::Task<> BackgroundSyncHandler::_sendCopiedFiles(QStringList paths) {
    QPointer<BackgroundSyncHandler> self(this);
    std::optional<fileclip::Prepared> prepared;
    try {
        // Prepared on a worker within sendlimits::fileBytes. An Error is logged, and then nothing
        // is sent.
        prepared = co_await fileclip::prepareOnWorker(std::move(paths), sendlimits::fileBytes);
    } catch (const Error &error) {
        qInfo().noquote() << error.message();
    }
    std::shared_ptr<SyncEngine> engine = self ? _engine : nullptr;
    if (!prepared || !engine || !_store) {
        co_return;
    }
    // Each skipped file is logged; the rest are still sent.
    for (const QString &skipped : std::as_const(prepared->skipped)) {
        qInfo().noquote() << skipped;
    }
    co_await _uploadJudged(engine->onLocalFiles(std::move(prepared->plaintext)));
}

QCoro::Task<> BackgroundSyncHandler::_saveFiles(QString plaintext) {
    QPointer<BackgroundSyncHandler> self(this);
    std::optional<safesaver::Saved> saved;
    try {
        // Saved on a worker into the download folder; an Error is logged, and the clipboard is
        // left alone.
        saved = co_await fileclip::saveOnWorker(std::move(plaintext), safesaver::downloadFolder());
    } catch (const Error &error) {
        qWarning().noquote() << QStringLiteral("Files not saved: %1").arg(error.message());
    }
    if (!self || !saved) {
        co_return;
    }
    qInfo().noquote()
        << QStringLiteral("Saved %1 file(s) in %2").arg(saved->paths.size()).arg(saved->folder);
    try {
        // The files are already saved even if putting them on the clipboard fails.
        _clipSync->writeFiles(saved->paths);
    } catch (const Error &error) {
        qWarning().noquote()
            << QStringLiteral("Files not put on the clipboard: %1").arg(error.message());
    }
}

QCoro::Task<> BackgroundSyncHandler::_uploadJudged(QCoro::Task<QList<SyncAction>> judging) {
    QPointer<BackgroundSyncHandler> self(this);
    try {
        // An exception from judging or appending ends this upload silently.
        QList<SyncAction> actions = co_await std::move(judging);
        if (!self) {
            co_return;
        }
        QCoro::Task<> appending = _appendUploads(std::move(actions));
        co_await std::move(appending);
    } catch (const std::exception &) {
        // Not sent: the relay client was gone. The next copy goes out as usual.
    }
}

QCoro::Task<> BackgroundSyncHandler::_appendUploads(QList<SyncAction> actions) {
    QPointer<BackgroundSyncHandler> self(this);
    for (const SyncAction &action : std::as_const(actions)) {
        // Checked before every action, since an earlier append may have let the handler stop or be
        // destroyed.
        if (!self || !_store) {
            co_return;
        }
        if (const auto *upload = std::get_if<UploadClip>(&action)) {
            QCoro::Task<> appending = _store->append(upload->clip);
            co_await std::move(appending);
        }
        // Called for every action; only HoldBack actions log anything.
        _reportHeld(action);
    }
}

void BackgroundSyncHandler::_reportHeld(const SyncAction &action) {
    if (const auto *held = std::get_if<HoldBack>(&action)) {
        // Without a window there is no card to send it from; the line says how to.
        if (held->details.kind == clipkind::file) {
            qInfo().noquote() << synckinds::heldFilesNote(held->limit)
                              << QStringLiteral("Send them with 'dovrel-cli send --file PATH…'.");
            return;
        }
        qInfo().noquote() << synckinds::heldNote(held->limit)
                          << QStringLiteral("Send it with 'dovrel-cli send --image FILE'.");
    }
}

QueueDrainer &BackgroundSyncHandler::_drainer() {
    // Made on first use. The push callback goes through the static _pushVia with a QPointer, so a
    // push after the handler is gone fails with an Error instead of using it.
    if (!_drainerInstance) {
        QPointer<BackgroundSyncHandler> self(this);
        _drainerInstance = std::make_unique<QueueDrainer>(
            [self](ClipQueueItem item) { return _pushVia(self, std::move(item)); },
            // Shared clips wait in the queue while this device sends nothing: they were
            // shared while it did (sharing is refused otherwise), so they are not dropped.
            [self] {
                return self && self->_store && self->_store->isConnected() &&
                       syncmode::sends(syncmode::read(*self->_deps.preferences));
            },
            QueueDrainer::Options{_deps.queue});
    }
    return *_drainerInstance;
}

QCoro::Task<> BackgroundSyncHandler::_pushVia(QPointer<BackgroundSyncHandler> handler,
                                              ClipQueueItem item) {
    if (!handler) {
        // Thrown so the drainer sees the push as failed, not done.
        throw Error(QStringLiteral("The background service stopped"));
    }
    QCoro::Task<> pushing = handler->_pushQueued(std::move(item));
    co_await std::move(pushing);
}

QCoro::Task<> BackgroundSyncHandler::_pushQueued(ClipQueueItem item) {
    QPointer<BackgroundSyncHandler> self(this);
    std::shared_ptr<SyncEngine> engine = _engine;
    if (!engine || !_store) {
        throw Error(QStringLiteral("The background service is not running"));
    }
    const std::chrono::milliseconds timeout = _deps.queuedClipTimeout;
    std::shared_ptr<Preferences> prefs = _deps.preferences;
    // Made before anything is appended. The last applied hash is read before judging so it can be
    // restored if the relay never confirms the clip.
    ClipSettleWatch verdicts(_store.get());
    const std::optional<QString> previous = prefs->getString(PrefsStateStore::lastAppliedHashKey);
    QList<SyncAction> actions;
    if (item.bytes) {
        QString base64 = crypto::encodeBase64(*item.bytes);
        // A queued image without a type is sent as PNG.
        QString mime = item.mime.value_or(QStringLiteral("image/png"));
        QCoro::Task<QList<SyncAction>> judging =
            engine->onLocalImage(std::move(base64), std::move(mime));
        actions = co_await std::move(judging);
    } else {
        ClipEvent event = ClipEvent::of(item.text.value_or(QString()));
        // Returns normally after the warning, so the drainer treats the item as handled and does
        // not retry it.
        if (SyncEngine::isBlank(event.text) || engine->isGroupKey(event.text)) {
            // The engine would refuse it like every sender; said here so that a shared
            // clip does not vanish from the queue without a word. Never the text itself.
            qWarning().noquote() << QStringLiteral("BackgroundSyncHandler: a queued text was not "
                                                   "sent: it is only white space or the group's "
                                                   "key");
            co_return;
        }
        QCoro::Task<QList<SyncAction>> judging = engine->onLocalClip(std::move(event));
        actions = co_await std::move(judging);
    }
    QStringList hashes;
    for (const SyncAction &action : std::as_const(actions)) {
        _reportHeld(action);
        const auto *upload = std::get_if<UploadClip>(&action);
        if (!upload) {
            continue;
        }
        // An append may let the service stop; the item then fails instead of being counted as
        // sent.
        if (!self || !_store) {
            throw Error(QStringLiteral("The background service stopped"));
        }
        hashes.append(upload->clip.hash);
        QCoro::Task<> appending = _store->append(upload->clip);
        co_await std::move(appending);
    }
    // Nothing was uploaded (every action was held back or not an upload), so there is nothing to
    // confirm.
    if (hashes.isEmpty()) {
        co_return;
    }
    // Waits up to queuedClipTimeout for the relay to confirm every appended hash; true means the
    // clip is done.
    QCoro::Task<bool> waiting = verdicts.wait(hashes, timeout);
    if (co_await std::move(waiting)) {
        co_return;
    }
    // Not sent after all: sending it again later must not be taken for a repeat.
    if (prefs->getString(PrefsStateStore::lastAppliedHashKey) == hashes.back()) {
        if (previous) {
            prefs->setString(PrefsStateStore::lastAppliedHashKey, *previous);
        } else {
            prefs->remove(PrefsStateStore::lastAppliedHashKey);
        }
    }
    // Tells the drainer that the relay did not take the clip.
    throw Error(QStringLiteral("The relay did not take the queued clip"));
}

QCoro::Task<> BackgroundSyncHandler::_drainQueue() {
    // When sync is not running, nothing is drained.
    if (!_engine || !_store) {
        co_return;
    }
    QCoro::Task<> running = _drainer().run();
    co_await std::move(running);
}

QCoro::Task<> BackgroundSyncHandler::_drainThenBound() {
    ClipQueue *queue = _deps.queue;
    try {
        QCoro::Task<> draining = _drainQueue();
        co_await std::move(draining);
    } catch (const std::exception &) {
        // The drain's own bookkeeping has dealt with it; the bound pass still runs.
    }
    // The bound is enforced even when draining threw.
    queue->enforceBound();
}

QCoro::Task<> BackgroundSyncHandler::_scanScreenshots() {
    QPointer<BackgroundSyncHandler> self(this);
    if (!_store || !_engine) {
        co_return;
    }
    // No directories configured means no scan.
    const QStringList directories = _deps.screenshotDirectories.value_or(QStringList{});
    for (const QString &directory : directories) {
        const QDir dir(directory);
        if (!dir.exists()) {
            continue;
        }
        // Only regular files are listed, with symlinks excluded, in name order.
        const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::NoSymLinks, QDir::Name);
        for (const QFileInfo &file : files) {
            if (!self || !_store || !_engine) {
                co_return;
            }
            const std::optional<QString> mime = screenshotMime(file.fileName());
            const QString path = file.absoluteFilePath();
            // Seen paths are kept in memory only, so after a restart a file is filtered again by
            // _startedAt.
            if (!mime || _seenScreenshots.contains(path)) {
                continue;
            }
            const QDateTime modifiedAt = QFileInfo(path).lastModified();
            if (!modifiedAt.isValid()) {
                continue;
            }
            const Timestamp modified = Timestamp::fromDateTime(modifiedAt);
            // Skips files changed before the interface last reported alive (it dealt with those)
            // or before this start. Also skips files changed within screenshotSettleTime, which
            // may still be being written; a later repeat event picks them up.
            if (modified < _lastUiAlive || modified < _startedAt ||
                _now() - modified < screenshotSettleTime) {
                continue;
            }
            try {
                // Read on a worker thread. An unreadable or empty file gives empty bytes, is
                // skipped, and is not marked seen, so it is tried again next scan.
                QFuture<QByteArray> reading = QtConcurrent::run([path] {
                    QFile in(path);
                    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
                });
                const QByteArray bytes = co_await reading;
                if (!self || !_store || !_engine) {
                    co_return;
                }
                if (bytes.isEmpty()) {
                    continue;
                }
                // Marked seen before the upload, so a screenshot whose upload fails is not tried
                // again.
                _seenScreenshots.insert(path);
                std::shared_ptr<SyncEngine> engine = _engine;
                QString base64 = crypto::encodeBase64(bytes);
                QString type = *mime;
                QCoro::Task<QList<SyncAction>> judging =
                    engine->onLocalImage(std::move(base64), std::move(type));
                QList<SyncAction> actions = co_await std::move(judging);
                if (!self) {
                    co_return;
                }
                QCoro::Task<> appending = _appendUploads(std::move(actions));
                co_await std::move(appending);
            } catch (const std::exception &) {
                // This screenshot is skipped; the next one goes on.
            }
        }
    }
}

void BackgroundSyncHandler::_stop() {
    // Raised first, so a start still in flight gives up when it resumes.
    _generation += 1;
    for (const QMetaObject::Connection &subscription : std::as_const(_subscriptions)) {
        disconnect(subscription);
    }
    _subscriptions.clear();
    _queueWatch.reset();
    if (_store) {
        // Not awaited; closeAndRelease owns the store from here and deletes it after the close.
        closeAndRelease(std::move(_store));
    }
    _engine.reset();
    // _clipSync stays alive and only stops watching, so a later start can resume it.
    _clipSync->pause();
}

} // namespace dovrel
