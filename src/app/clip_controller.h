#pragma once

#include "app/saved_files.h"
#include "core/backend/websocket_clip_store.h"
#include "core/history/history_store.h"
#include "core/models/clip_records.h"
#include "core/models/timestamp.h"
#include "core/pairing/pairing_key.h"
#include "core/state/preferences.h"
#include "core/sync/sync_engine.h"
#include "platform/clip_queue.h"
#include "platform/clipboard_sync.h"
#include "platform/folder_opener.h"
#include "platform/queue_drainer.h"
#include "platform/share_channel.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace dovrel {

class MethodChannel;
class PinBoard;
class ShareChannel;
class SystemClipboard;

/// The running synchroniser of a paired device while the interface is open: it wires
/// the clipboard, the sync engine, the relay client and the history together, and holds
/// what the home page shows (items, ready, connected).
class ClipController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    /// Clips copied here that wait for the relay: made while it could not be reached and
    /// not yet confirmed. Zero while connected, when they have gone out.
    Q_PROPERTY(int waiting READ waiting NOTIFY waitingChanged)

public:
    using StoreFactory = std::function<std::unique_ptr<WebSocketClipStore>(QString room)>;

    /// Everything the controller talks to. Only the clipboard is required; the rest
    /// default to the real thing.
    struct Dependencies {
        /// The system clipboard; must outlive the controller.
        SystemClipboard *clipboard = nullptr;
        /// Default: the user's preferences store.
        std::shared_ptr<Preferences> preferences;
        /// Default: the built-in relay endpoint.
        QUrl relayUrl;
        /// Default: a WebSocketClipStore connected to relayUrl.
        StoreFactory storeFactory;
        /// Default: the system clock.
        Clock clock;
        /// Asked for before each upload. Default: resolveDeviceName on the preferences.
        std::function<QCoro::Task<QString>()> deviceName;
        /// The "dovrel/share" channel to the native share handler; must outlive the
        /// controller. Default: a channel of the controller's own that no native side
        /// answers, as on this desktop.
        MethodChannel *shareChannel = nullptr;
        /// The queue of clips shared while nothing could send them. Default: the
        /// process's queue.
        ClipQueue *queue = nullptr;
        /// Where the progress of large clips is told; must outlive the controller. May be
        /// null: nothing is told.
        ClipProgress *progress = nullptr;
        /// Shows the folder files were saved in. Default: the desktop's file manager.
        std::shared_ptr<FolderOpener> folderOpener;
        /// How long a clip from the queue may wait for the relay's verdict before its
        /// upload counts as failed.
        std::chrono::milliseconds queuedClipTimeout = std::chrono::minutes(2);
    };

    static inline const QString lastAppliedImageFpKey = ClipboardSync::lastAppliedImageFpKey;
    /// How long after a remote image is written local images are not uploaded.
    static constexpr std::chrono::microseconds imageQuietTime = ClipboardSync::imageQuietTime;

    ClipController(QString deviceId, Dependencies dependencies, QObject *parent = nullptr);
    ~ClipController() override;

    /// Builds and wires everything: engine, history store, relay client, clipboard
    /// watcher. The list is filled from the history cache before the relay answers.
    QCoro::Task<> start(PairingKey key);

    /// Handles one change report of the clipboard watcher.
    QCoro::Task<> onClipboardChanged();
    /// Puts a history item back on the clipboard.
    QCoro::Task<> applyItem(HistoryItem item);
    QCoro::Task<> deleteItems(QList<HistoryItem> items);
    QCoro::Task<> clearAll();
    /// Sends an image held back here (an item with `notSent`). Its card stays, without its
    /// note, until the clip comes back in the room's history.
    QCoro::Task<> sendHeld(QString hash);
    /// Stops everything; afterwards pushes, deletions and clears do nothing.
    void dispose();

    const QList<HistoryItem> &items() const { return _items; }
    bool ready() const { return _ready; }
    bool connected() const { return _connected; }
    int waiting() const { return _waiting; }
    const QString &deviceId() const { return _deviceId; }
    /// Where the progress of large clips is told; null when nowhere.
    ClipProgress *progress() const { return _deps.progress; }
    /// The name the last upload carried; empty before the first.
    const QString &deviceName() const { return _deviceName; }
    std::optional<QString> handledImageFp() const { return _clipSync->handledImageFp(); }

    /// The pinned clips, newest pin first (see PinBoard).
    QList<HistoryItem> pinnedItems() const;
    /// Pins a clip of the history; throws Error with a message fit to show when it
    /// cannot be pinned.
    QCoro::Task<> pinItem(HistoryItem item);
    QCoro::Task<> unpinItem(HistoryItem item);
    QCoro::Task<> clearPins();

    /// Sends a text as if it had been copied here (shares, the queue), with its HTML
    /// when it has formatting.
    QCoro::Task<> pushText(QString text, QString html = QString());
    /// Sends an image as if it had been copied here; fromQueue for queued shares.
    QCoro::Task<> pushImage(QByteArray bytes, std::optional<QString> mime, bool fromQueue = false);
    /// Sends files of this device (paths of files or folders; a folder goes as "NAME.zip")
    /// as one clip, as if they had been copied here. They are read and sealed on a
    /// worker; notSent says why when they are not sent, and a clip over "Send files up
    /// to" is held back like a large image (sendHeld sends it).
    QCoro::Task<> pushFiles(QStringList paths);
    /// Where files from other devices are saved: "Dovrel" in the download folder.
    static QString filesFolder();
    /// Shows the folder this device saved the item's files in. False when they were not
    /// saved here or nothing could show the folder.
    bool openFolder(const HistoryItem &item);

Q_SIGNALS:
    void itemsChanged();
    void pinnedChanged();
    void readyChanged();
    void connectedChanged();
    void waitingChanged();
    /// A copy made here was not sent; message says why (see sendlimits::notSentMessage).
    void notSent(const QString &message);
    /// A clip of files is on its way. stage: "reading", "sealing" (this device's files),
    /// "opening", "saving" (another device's), then "" once done or failed. hash is empty
    /// while this device's files are read and sealed (their clip has no hash yet).
    void fileProgress(const QString &hash, const QString &stage);
    /// Files from another device (or copied back from the history) were saved in folder
    /// and put on the clipboard. The item of that clip now carries them too.
    void filesSaved(const QString &hash, const QString &folder, const QStringList &paths);
    /// Files could not be saved or put on the clipboard; message is fit to show.
    void filesNotSaved(const QString &message);

private:
    QCoro::Task<> _onHistory(QList<RemoteClip> clips);
    QCoro::Task<> _onIncoming(RemoteClip clip);
    void _onConnected(bool value);
    void _onConnectionChange(bool value);
    void _onSendProgress(const QString &hash, qint64 written, qint64 size);
    void _onReceiveProgress(qint64 received);
    void _updateWaiting();
    /// Both give the hashes of the clips handed to the relay client.
    QCoro::Task<QStringList> _pushLocal(QString text, QString html);
    QCoro::Task<QStringList> _pushLocalImage(QByteArray bytes, std::optional<QString> mime,
                                             bool fromQueue);
    QCoro::Task<QStringList> _pushLocalFiles(QStringList paths);
    /// Saves a clip of files (its plaintext, or opened from sealed) and puts the saved
    /// files on the clipboard.
    QCoro::Task<> _saveFiles(QString hash, QString plaintext,
                             std::shared_ptr<const SealedPicture> sealed);
    QCoro::Task<QStringList> _appendAll(QList<SyncAction> actions);
    /// Starts a run of the queue drainer (made on first use) without waiting for it;
    /// once it ends, however it ends, the queue's bound pass runs.
    void _drainQueue();
    [[nodiscard]] bool _canPush() const;
    /// Sends one queued clip; throws unless the relay took it.
    QCoro::Task<> _pushQueued(ClipQueueItem item);
    void _setItems(QList<HistoryItem> items);
    /// The room's items with the held copies among them, newest first.
    void _mergeItems();
    void _hold(const HoldBack &held);
    /// Stores where files were saved, keeping only the clips of these items when given.
    void _keepSavedFiles(const QList<HistoryItem> *inRoom = nullptr);
    ShareCallbacks _shareCallbacks();

    QString _deviceId;
    Dependencies _deps;
    std::shared_ptr<SyncEngine> _engine;
    /// The group's box, for the pictures this controller leaves sealed on the clipboard.
    std::shared_ptr<const CryptoBox> _box;
    std::shared_ptr<HistoryStore> _historyStore;
    std::unique_ptr<WebSocketClipStore> _store;
    std::unique_ptr<PinBoard> _pins;
    std::unique_ptr<MethodChannel> _ownShareChannel;
    std::unique_ptr<ShareChannel> _shareChannel;
    /// The clipboard's change reports and the writes of remote clips, with their echo
    /// rules.
    std::unique_ptr<ClipboardSync> _clipSync;
    std::unique_ptr<QueueDrainer> _drainer;
    std::unique_ptr<ClipQueueWatch> _queueWatch;
    QList<QMetaObject::Connection> _subscriptions;
    bool _watcherStarted = false;
    bool _disposed = false;
    QString _deviceName;
    std::shared_ptr<Preferences> _prefs;
    QString _cacheKey;
    QList<HistoryItem> _items;
    /// The room's items, as the history store projected them.
    QList<HistoryItem> _projected;
    /// Images held back on this device (over "Send images up to"), until the person sends
    /// or deletes them. Kept for this run only: their ciphertexts are too large for the
    /// history cache, and after a restart the picture is still wherever it was copied from.
    struct Held {
        EncryptedClip clip;
        HistoryItem item;
    };
    QList<Held> _held;
    /// The files of the clips of files made here, by hash, for their held cards.
    QHash<QString, QList<ClipFile>> _localFiles;
    /// Where this device saved each clip of files, by hash; kept beside the history
    /// cache under _savedFilesKey for the clips the room still holds.
    savedfiles::Locations _savedFiles;
    QString _savedFilesKey;
    bool _ready = false;
    bool _connected = false;
    /// The relay client's unconfirmed clips, as it last reported them.
    qsizetype _unacked = 0;
    int _waiting = 0;
};

} // namespace dovrel
