#pragma once

#include "core/backend/websocket_clip_store.h"
#include "core/models/clip_records.h"
#include "core/models/timestamp.h"
#include "core/pairing/pairing_key.h"
#include "core/state/preferences.h"
#include "core/sync/sync_action.h"
#include "platform/clip_queue.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace dovrel {

class ClipboardSync;
class QueueDrainer;
class SyncEngine;
class SystemClipboard;

/// What the interface knows of the background sync service that keeps clips flowing
/// while the window is closed (on Linux, `dovrel-cli daemon`).
class ForegroundServiceManager : public QObject {
    Q_OBJECT
    /// Whether background sync is alive. True until a service that was seen has gone
    /// away; a program that never runs one leaves it true.
    Q_PROPERTY(bool backgroundSyncAlive READ backgroundSyncAlive NOTIFY backgroundSyncAliveChanged)

public:
    /// The one manager of the process, made on first use.
    static ForegroundServiceManager &instance();

    bool backgroundSyncAlive() const { return _backgroundSyncAlive; }
    void setBackgroundSyncAlive(bool alive);

Q_SIGNALS:
    void backgroundSyncAliveChanged();

private:
    ForegroundServiceManager() = default;

    bool _backgroundSyncAlive = true;
};

/// The four calls a foreground-service host makes on its task handler, in the service's
/// own process: once at start, at every repeat of its interval, for every data message
/// from the interface, and once when the service is destroyed.
class ForegroundTaskHandler {
public:
    virtual ~ForegroundTaskHandler() = default;
    virtual void onStart() = 0;
    virtual void onRepeatEvent() = 0;
    virtual void onReceiveData(const QString &message) = 0;
    virtual void onDestroy() = 0;
};

/// The service process's registered task handler, which its host drives.
class ForegroundTask {
public:
    static void setTaskHandler(std::unique_ptr<ForegroundTaskHandler> handler);
    [[nodiscard]] static ForegroundTaskHandler *taskHandler();
};

/// Keeps clips flowing while the interface is not running, in a service process of its
/// own: its own sync engine and relay client from the stored group key, clips from
/// other devices written to the clipboard, copies made on this device sent (with the
/// same rules as the interface's controller), the clip queue sent with its own drainer,
/// and new screenshots uploaded. While the interface says it is alive ("dovrel.ui-alive"
/// at most 12 s ago) it keeps connected and keeps draining, but applies nothing, sends
/// no copies and scans nothing: the interface's controller does that.
///
/// A public class rather than one private to the service's entry point: on Linux the
/// host is `dovrel-cli daemon`, another program, and tests drive it directly.
class BackgroundSyncHandler : public QObject, public ForegroundTaskHandler {
    Q_OBJECT
public:
    /// Calls fire once, after delay. Tests run them by hand with their clock.
    using SingleShot =
        std::function<void(std::chrono::milliseconds delay, std::function<void()> fire)>;
    using StoreFactory = std::function<std::unique_ptr<WebSocketClipStore>(QString room)>;

    struct Dependencies {
        /// The system clipboard; must outlive the handler. Default: the desktop's.
        SystemClipboard *clipboard = nullptr;
        /// Default: the secure key store's key.
        std::function<QCoro::Task<std::optional<PairingKey>>()> loadKey;
        /// Default: the user's preferences store.
        std::shared_ptr<Preferences> preferences;
        /// Default: the built-in relay endpoint.
        QUrl relayUrl;
        /// Default: a WebSocketClipStore connected to relayUrl.
        StoreFactory storeFactory;
        /// Default: the system clock.
        Clock clock;
        /// Default: a QTimer single shot.
        SingleShot singleShot;
        /// Asked for before each upload. Default: resolveDeviceName on the preferences.
        std::function<QCoro::Task<QString>()> deviceName;
        /// Default: the process's queue. Must outlive the handler.
        ClipQueue *queue = nullptr;
        /// Default: the platform's screenshot directories.
        std::optional<QStringList> screenshotDirectories;
        /// How long a clip from the queue may wait for the relay's verdict.
        std::chrono::milliseconds queuedClipTimeout = std::chrono::minutes(2);
    };

    static inline const QString uiAliveMessage = QStringLiteral("dovrel.ui-alive");
    /// How long after an alive message the interface counts as alive.
    static constexpr std::chrono::microseconds uiAliveWindow = std::chrono::seconds(12);
    /// Screenshots younger than this may still be being written.
    static constexpr std::chrono::microseconds screenshotSettleTime = std::chrono::seconds(2);

    explicit BackgroundSyncHandler(Dependencies dependencies, QObject *parent = nullptr);
    ~BackgroundSyncHandler() override;

    /// Where this platform keeps screenshots, searched in this order.
    [[nodiscard]] static QStringList defaultScreenshotDirectories();

    void onStart() override;
    void onRepeatEvent() override;
    void onReceiveData(const QString &message) override;
    void onDestroy() override;

    /// The handler has its relay client and engine.
    [[nodiscard]] bool isRunning() const;

Q_SIGNALS:
    /// Starting failed (the key store, the preferences); the next repeat event tries
    /// again. For the host's log.
    void startFailed(const QString &message);

private:
    QCoro::Task<> _ensureRunning();
    QCoro::Task<> _drainQueue();
    QCoro::Task<> _drainThenBound();
    QCoro::Task<> _applyIncoming(RemoteClip clip);
    QCoro::Task<> _applyQuietly(RemoteClip clip);
    QCoro::Task<> _scanScreenshots();
    QCoro::Task<> _pushQueued(ClipQueueItem item);
    QCoro::Task<> _sendCopiedText(QString text, QString html);
    QCoro::Task<> _sendCopiedImage(QByteArray bytes, std::optional<QString> mime);
    QCoro::Task<> _sendCopiedFiles(QStringList paths);
    /// Saves a clip of files from another device and puts them on the clipboard.
    QCoro::Task<> _saveFiles(QString plaintext);
    /// Appends what the engine decided for a copy; a failure only leaves it unsent.
    QCoro::Task<> _uploadJudged(QCoro::Task<QList<SyncAction>> judging);
    /// Hands each upload of actions to the relay client, in order.
    QCoro::Task<> _appendUploads(QList<SyncAction> actions);
    /// Says in the log that an image was held back, where no card can show it.
    static void _reportHeld(const SyncAction &action);
    void _onClipboardChange();
    /// Watches the clipboard exactly while running with the interface not alive.
    void _updateWatching();
    static QCoro::Task<> _pushVia(QPointer<BackgroundSyncHandler> handler, ClipQueueItem item);
    void _onIncoming(const RemoteClip &clip);
    void _stop();
    [[nodiscard]] bool _uiAlive() const;
    [[nodiscard]] Timestamp _now() const;
    QueueDrainer &_drainer();

    Dependencies _deps;
    Timestamp _lastUiAlive;
    Timestamp _startedAt;
    std::unique_ptr<WebSocketClipStore> _store;
    QList<QMetaObject::Connection> _subscriptions;
    std::unique_ptr<ClipQueueWatch> _queueWatch;
    std::optional<RemoteClip> _pending;
    std::shared_ptr<SyncEngine> _engine;
    bool _starting = false;
    /// Counts stops, so that a start that was waiting when the service stopped gives up.
    int _generation = 0;
    QSet<QString> _seenScreenshots;
    std::unique_ptr<QueueDrainer> _drainerInstance;
    std::unique_ptr<SystemClipboard> _ownClipboard;
    std::unique_ptr<ClipboardSync> _clipSync;
};

/// The service's entry point: makes one BackgroundSyncHandler (on the defaults, or on
/// what the host passes) and registers it as the task handler.
void dovrelServiceCallback(BackgroundSyncHandler::Dependencies dependencies = {});

} // namespace dovrel
