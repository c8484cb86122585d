#pragma once

#include "platform/clip_queue.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace dovrel {

class WebSocketClipStore;

/// Empties the clip queue into the relay: takes batches, hands each clip to push, writes
/// failed clips back, and after every batch and run decides whom a failure is blamed
/// on. A failure counts against its clip only when a later push went through (so the
/// connection worked); a clip is parked on its third counted failure. Otherwise the
/// queue goes into a cooldown, escalating when nothing got through.
///
/// A run keeps what it needs alive by itself, so the drainer's owner may go away during
/// a run: canPush then turns false, and the unsent clips are written back.
class QueueDrainer {
public:
    /// Uploads one clip; completes once the relay client has it, throws when it failed.
    using Push = std::function<QCoro::Task<>(ClipQueueItem item)>;
    /// True while uploads can go (the owner's relay connection is up).
    using CanPush = std::function<bool()>;

    struct Options {
        /// Null: the process's queue. Must outlive every run.
        ClipQueue *queue = nullptr;
        /// How often a run refreshes the beat file.
        std::chrono::milliseconds beatInterval = std::chrono::seconds(20);
    };

    QueueDrainer(Push push, CanPush canPush);
    QueueDrainer(Push push, CanPush canPush, Options options);
    ~QueueDrainer();
    QueueDrainer(const QueueDrainer &) = delete;
    QueueDrainer &operator=(const QueueDrainer &) = delete;

    /// One run, unless a run is in progress or nothing can be pushed. In a cooldown only
    /// clips that have not failed yet are sent, and only when there are some. An
    /// unexpected error reaches the caller after the unsent clips are written back.
    QCoro::Task<> run();
    [[nodiscard]] bool running() const;

private:
    struct Shared;
    struct Solo {
        QString name;
        int successesBefore = 0;
    };
    /// name -> successes of the batch when it failed, in the order of failure.
    using FailureMap = QList<std::pair<QString, int>>;

    static QCoro::Task<> _run(std::shared_ptr<Shared> shared);
    static QCoro::Task<> _drain(std::shared_ptr<Shared> shared, bool skipTried);
    static void _judgeBatch(ClipQueue &queue, const FailureMap &failures, int batchSuccesses);

    std::shared_ptr<Shared> _shared;
};

/// Watches a relay client for the verdicts on clips it is about to send, so that a push
/// from the queue counts as done only when the relay took the clip: made before the
/// clips are appended, then waited on with their hashes.
class ClipSettleWatch : public QObject {
    Q_OBJECT
public:
    explicit ClipSettleWatch(WebSocketClipStore *store);

    /// True when the relay accepted every one of hashes; false when it refused one, the
    /// connection dropped, the store went away or timeout passed first.
    [[nodiscard]] QCoro::Task<bool> wait(QStringList hashes, std::chrono::milliseconds timeout);

Q_SIGNALS:
    void progressed();

private:
    QPointer<WebSocketClipStore> _store;
    QHash<QString, bool> _settled;
    bool _dropped = false;
};

} // namespace dovrel
