#include "cli/relay_session.h"

#include "cli/cli_error.h"
#include "core/backend/sealed_clip_cache.h"

#include <QPointer>

namespace dovrel::cli {

/// Suspends a wait until the next change. (Not qCoro(signal): its queued resumption
/// outlives the awaiter when the signal comes twice before the wait resumes.)
class RelaySession::ChangeAwaiter {
public:
    explicit ChangeAwaiter(RelaySession *session)
        : _session(session) {}
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> waiter) { _session->_waiting.push_back(waiter); }
    void await_resume() const {}

private:
    RelaySession *_session;
};

RelaySession::RelaySession(const QUrl &relay, QString room, std::chrono::milliseconds timeout)
    : _relay(relay)
    , _timeout(timeout)
    // Every command names the room's clips this device keeps sealed on disk, so the relay
    // sends only the rest; what it hears goes there for the next command.
    , _store(connectWithSealedCache(relay, std::move(room), SealedClipCache::defaultRoot())) {
    WebSocketClipStore *store = _store.get();
    connect(store, &WebSocketClipStore::connected, this, [this](bool up) {
        if (up) {
            _joined = true;
        } else if (!_joined) {
            _failedBeforeJoin = true;
        }
        _changed();
    });
    connect(store, &WebSocketClipStore::history, this, [this](const QList<RemoteClip> &clips) {
        if (_joined) {
            _history = clips;
            _changed();
        }
    });
    connect(store, &WebSocketClipStore::settled, this, [this](const QString &hash, bool ok) {
        _settled.insert(hash, ok);
        _changed();
    });
    connect(store, &WebSocketClipStore::deletedInRoom, this, [this](const QStringList &hashes) {
        for (const QString &hash : hashes) {
            _deleted.insert(hash);
        }
        _changed();
    });
    connect(store, &WebSocketClipStore::clearedInRoom, this, [this] {
        _cleared = true;
        _changed();
    });
    if (timeout.count() > 0) {
        _deadline.setSingleShot(true);
        connect(&_deadline, &QTimer::timeout, this, [this] {
            _timedOut = true;
            _changed();
        });
        _deadline.start(timeout);
    }
}

RelaySession::~RelaySession() = default;

QCoro::Task<QList<RemoteClip>> RelaySession::join() {
    // Made before the co_await, not inside it (GCC 12 destroys such temporaries twice).
    std::function<bool()> answered = [this] { return _history || _failedBeforeJoin; };
    const bool joined = co_await waitUntil(std::move(answered));
    if (!joined) {
        throw CliExit{failure, QStringLiteral("The relay at %1 did not answer within %2.")
                                   .arg(relayText(), timeoutText())};
    }
    if (!_history) {
        throw CliExit{failure, QStringLiteral("Cannot reach the relay at %1.").arg(relayText())};
    }
    // A copy: QCoro moves from the expression given to co_return, which would empty
    // the session's own list.
    QList<RemoteClip> history = *_history;
    co_return history;
}

QCoro::Task<bool> RelaySession::waitUntil(std::function<bool()> done) {
    QPointer<RelaySession> self(this);
    // Every wake-up looks at the state, so a change that came while this was not
    // listening is still seen.
    while (!done()) {
        if (_timedOut) {
            co_return false;
        }
        co_await ChangeAwaiter(this);
        if (!self) {
            co_return false;
        }
    }
    co_return true;
}

QCoro::Task<> RelaySession::close() {
    _deadline.stop();
    co_await _store->close();
}

void RelaySession::_changed() {
    if (_wakePosted || _waiting.empty()) {
        return;
    }
    _wakePosted = true;
    // From the event loop, never from inside one of the store's signals. Dropped with
    // the session.
    QMetaObject::invokeMethod(
        this,
        [this] {
            _wakePosted = false;
            for (const std::coroutine_handle<> waiter : std::exchange(_waiting, {})) {
                waiter.resume();
            }
        },
        Qt::QueuedConnection);
}

QString RelaySession::timeoutText() const {
    const double seconds = double(_timeout.count()) / 1000.0;
    return QStringLiteral("%1 s").arg(seconds, 0, 'g', 6);
}

QString RelaySession::relayText() const {
    return _relay.toString(QUrl::RemoveUserInfo);
}

} // namespace dovrel::cli
