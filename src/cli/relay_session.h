#pragma once

#include "core/backend/websocket_clip_store.h"

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace dovrel::cli {

/// One command's connection to the room: the relay client and what it has heard so
/// far, with waits that end at the command's deadline.
class RelaySession : public QObject {
    Q_OBJECT
public:
    /// Starts connecting at once. A timeout of zero means no deadline.
    RelaySession(const QUrl &relay, QString room, std::chrono::milliseconds timeout);
    ~RelaySession() override;

    WebSocketClipStore &store() { return *_store; }

    /// Waits for the join and the room's history that answers it. Throws CliExit when
    /// the relay cannot be reached or does not answer before the deadline.
    QCoro::Task<QList<RemoteClip>> join();
    /// Waits until done() holds; false when the deadline passed first.
    QCoro::Task<bool> waitUntil(std::function<bool()> done);
    /// Closes the connection normally.
    QCoro::Task<> close();

    /// Clips settled by the relay since the start: hash to accepted.
    const QHash<QString, bool> &settledClips() const { return _settled; }
    const QSet<QString> &deletedHashes() const { return _deleted; }
    bool clearedSeen() const { return _cleared; }
    void forgetCleared() { _cleared = false; }
    /// No deadline from now on (for a command that stays connected).
    void clearDeadline() { _deadline.stop(); }
    bool timedOut() const { return _timedOut; }
    QString timeoutText() const;
    QString relayText() const;

private:
    class ChangeAwaiter;
    /// Something the waits look at has changed: wakes them from the event loop.
    void _changed();

    std::vector<std::coroutine_handle<>> _waiting;
    bool _wakePosted = false;
    QUrl _relay;
    std::chrono::milliseconds _timeout;
    std::unique_ptr<WebSocketClipStore> _store;
    QTimer _deadline;
    bool _joined = false;
    bool _failedBeforeJoin = false;
    bool _timedOut = false;
    std::optional<QList<RemoteClip>> _history;
    QHash<QString, bool> _settled;
    QSet<QString> _deleted;
    bool _cleared = false;
};

} // namespace dovrel::cli
