/*
 * Drains the clip queue by pushing each queued clip through the given push callback, for as long
 * as the canPush callback allows. run() starts at most one drain at a time and hands the coroutine
 * a shared pointer to the state, so the state outlives a drainer that is destroyed mid-drain. Each
 * batch's failures are judged against that batch's later successes, large clips against later
 * successes of the whole drain, and the drain as a whole reports one verdict to the queue.
 * ClipSettleWatch records the store's accept or refuse reports per hash, so a caller can wait
 * until a set of hashes has settled.
 */
#include "platform/queue_drainer.h"

#include "core/backend/websocket_clip_store.h"

#include <QCoroSignal>
#include <QDeadlineTimer>
#include <QTimer>
#include <exception>

namespace dovrel {

// State the running coroutine owns jointly with the drainer; running is the guard against a second
// concurrent drain.
struct QueueDrainer::Shared {
    Push push;
    CanPush canPush;
    ClipQueue *queue = nullptr;
    std::chrono::milliseconds beatInterval;
    bool running = false;
};

QueueDrainer::QueueDrainer(Push push, CanPush canPush)
    : QueueDrainer(std::move(push), std::move(canPush), Options{}) {}

QueueDrainer::QueueDrainer(Push push, CanPush canPush, Options options)
    : _shared(std::make_shared<Shared>()) {
    _shared->push = std::move(push);
    _shared->canPush = std::move(canPush);
    // With no queue in the options, the process-wide queue is drained.
    _shared->queue = options.queue ? options.queue : &ClipQueue::shared();
    _shared->beatInterval = options.beatInterval;
}

QueueDrainer::~QueueDrainer() = default;

bool QueueDrainer::running() const {
    return _shared->running;
}

QCoro::Task<> QueueDrainer::run() {
    return _run(_shared);
}

QCoro::Task<> QueueDrainer::_run(std::shared_ptr<Shared> shared) {
    // A drain already under way, or no connection, means this call does nothing.
    if (shared->running || !shared->canPush()) {
        co_return;
    }
    shared->running = true;
    // During a cooldown only clips not yet tried are sent, and the drain stops early if there are
    // none.
    const bool cooling = shared->queue->inCooldown();
    if (cooling && !shared->queue->hasUntriedWork()) {
        shared->running = false;
        co_return;
    }
    std::exception_ptr error;
    try {
        QCoro::Task<> draining = _drain(shared, cooling);
        co_await std::move(draining);
    } catch (...) {
        error = std::current_exception();
    }
    // Reset on every exit, including a throwing drain, so a later run() is not blocked.
    shared->running = false;
    if (error) {
        std::rethrow_exception(error);
    }
}

void QueueDrainer::_judgeBatch(ClipQueue &queue, const FailureMap &failures, int batchSuccesses) {
    for (const auto &[name, successesAtFailure] : failures) {
        // Counted only when a later clip of the batch went through: the connection
        // worked, so the clip itself is the problem.
        if (successesAtFailure < batchSuccesses && queue.noteItemFailure(name)) {
            queue.parkFile(name);
        }
    }
}

QCoro::Task<> QueueDrainer::_drain(std::shared_ptr<Shared> shared, bool skipTried) {
    ClipQueue &queue = *shared->queue;
    QSet<QString> exclusion;
    // Skipping tried clips pairs with the cooling flag from _run.
    if (skipTried) {
        const QStringList &tried = queue.triedNames();
        exclusion = QSet<QString>(tried.begin(), tried.end());
    }
    QList<Solo> solos;
    bool anyFailed = false;
    int itemIndex = 0;
    int lastFailureIndex = -1;
    int lastSuccessIndex = -1;
    int successes = 0;
    QList<ClipQueueItem> batch;
    qsizetype position = 0;
    std::unique_ptr<QTimer> beatTimer;
    std::exception_ptr error;

    try {
        while (shared->canPush()) {
            // Growth of the exclusion set is the sign that this batch made progress.
            const qsizetype excludedBefore = exclusion.size();
            QCoro::Task<QList<ClipQueueItem>> taking = queue.drain(exclusion);
            batch = co_await std::move(taking);
            position = 0;
            if (batch.isEmpty()) {
                break;
            }
            // Started on the first non-empty batch only, so an empty queue never starts a beat.
            if (!beatTimer) {
                beatTimer = std::make_unique<QTimer>();
                beatTimer->setInterval(shared->beatInterval);
                QObject::connect(beatTimer.get(), &QTimer::timeout, [&queue] { queue.beat(); });
                beatTimer->start();
            }
            int batchSuccesses = 0;
            FailureMap failures;
            bool finished = false;
            while (position < batch.size()) {
                if (!shared->canPush()) {
                    _judgeBatch(queue, failures, batchSuccesses);
                    finished = true;
                    break;
                }
                const ClipQueueItem item = batch.at(position);
                bool pushed = true;
                try {
                    QCoro::Task<> pushing = shared->push(item);
                    co_await std::move(pushing);
                } catch (...) {
                    pushed = false;
                }
                if (pushed) {
                    queue._forget(item.name);
                    batchSuccesses += 1;
                    successes += 1;
                    lastSuccessIndex = itemIndex;
                } else {
                    QCoro::Task<> writing = queue.requeue(item);
                    co_await std::move(writing);
                    if (!shared->canPush()) {
                        // The connection went: not the clip's fault, and not counted.
                        _judgeBatch(queue, failures, batchSuccesses);
                        // The failed item was just requeued, so it is stepped past to keep
                        // requeueAll below from writing it back a second time.
                        position += 1;
                        finished = true;
                        break;
                    }
                    queue.noteAttemptFailed(item.name);
                    // Small clips are judged per batch and recorded once each; clips at or above
                    // _maxDrainBytes are judged against successes of the whole drain.
                    if (item.size() < ClipQueue::_maxDrainBytes) {
                        const bool known =
                            std::any_of(failures.cbegin(), failures.cend(), [&](const auto &entry) {
                                return entry.first == item.name;
                            });
                        if (!known) {
                            failures.append({item.name, batchSuccesses});
                        }
                    } else {
                        solos.append(Solo{item.name, successes});
                    }
                    anyFailed = true;
                    lastFailureIndex = itemIndex;
                }
                // Once tried, a clip is left out of later batches of this drain, even when it
                // failed.
                exclusion.insert(item.name);
                position += 1;
                itemIndex += 1;
            }
            if (finished) {
                break;
            }
            _judgeBatch(queue, failures, batchSuccesses);
            // No new name was tried, so another drain call would hand back the same clips;
            // stopping here ends the loop.
            if (exclusion.size() == excludedBefore) {
                break;
            }
        }
    } catch (...) {
        error = std::current_exception();
    }

    // Finishing, on every way out.
    beatTimer.reset();
    queue.releaseBeat();
    // Items from position onward were never pushed and are returned to the queue.
    if (position < batch.size()) {
        QList<ClipQueueItem> unsent = batch.mid(position);
        QCoro::Task<> writing = queue.requeueAll(std::move(unsent));
        co_await std::move(writing);
    }
    for (const Solo &solo : std::as_const(solos)) {
        // A large clip travels alone; it is blamed when anything got through after it.
        if (solo.successesBefore < successes && queue.noteItemFailure(solo.name)) {
            queue.parkFile(solo.name);
        }
    }
    // Example: clips 0 to 4, clip 1 fails and clip 3 succeeds, so 1 < 3 and the flag is false; if
    // the last failure came after every success, it is true.
    if (anyFailed && lastFailureIndex < lastSuccessIndex) {
        queue.noteDrainFailure(false);
    } else if (anyFailed) {
        queue.noteDrainFailure(true);
    } else if (successes > 0 && !skipTried) {
        queue.noteDrainSuccess();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

// ---- Settle watch ----

ClipSettleWatch::ClipSettleWatch(WebSocketClipStore *store)
    : _store(store) {
    if (!store) {
        _dropped = true;
        return;
    }
    connect(store, &WebSocketClipStore::settled, this, [this](const QString &hash, bool accepted) {
        // A refusal overwrites an earlier acceptance, but an acceptance never replaces a refusal
        // already recorded.
        if (!_settled.contains(hash) || accepted == false) {
            _settled.insert(hash, accepted);
        }
        Q_EMIT progressed();
    });
    // A lost connection or a destroyed store ends every wait.
    connect(store, &WebSocketClipStore::connected, this, [this](bool up) {
        if (!up) {
            _dropped = true;
            Q_EMIT progressed();
        }
    });
    connect(store, &QObject::destroyed, this, [this] {
        _dropped = true;
        Q_EMIT progressed();
    });
}

// True only when every hash has been accepted. An empty list returns true at once.
QCoro::Task<bool> ClipSettleWatch::wait(QStringList hashes, std::chrono::milliseconds timeout) {
    // Guards against this watch being destroyed while the coroutine is suspended.
    QPointer<ClipSettleWatch> self(this);
    const QDeadlineTimer deadline(timeout);
    while (true) {
        bool all = true;
        for (const QString &hash : std::as_const(hashes)) {
            const auto found = _settled.constFind(hash);
            if (found == _settled.cend()) {
                all = false;
            } else if (!found.value()) {
                co_return false; // refused: sending it again the same way would not help now
            }
        }
        if (all) {
            co_return true;
        }
        if (_dropped || !_store || deadline.hasExpired()) {
            co_return false;
        }
        const auto remaining = std::chrono::milliseconds(deadline.remainingTime());
        // Wakes on any progress or when the remaining time runs out; the loop then checks the
        // hashes and the deadline again.
        co_await qCoro(this, &ClipSettleWatch::progressed, remaining);
        if (!self) {
            co_return false;
        }
    }
}

} // namespace dovrel
