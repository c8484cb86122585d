#include "app/pin_board.h"

#include "core/history/pins.h"
#include "core/models/errors.h"

#include <QPointer>

namespace dovrel {

namespace {

// The connection is closed before the client goes: it must live until then, also when
// the board that held it is already gone.
QCoro::Task<> closeAndDrop(std::unique_ptr<WebSocketClipStore> store) {
    WebSocketClipStore *raw = store.release();
    try {
        co_await raw->close();
    } catch (...) {
        // Nothing to report: the client is being thrown away.
    }
    raw->deleteLater();
}

} // namespace

PinBoard::PinBoard(WebSocketClipStore *room, std::unique_ptr<WebSocketClipStore> pinsRoom,
                   std::shared_ptr<const CryptoBox> box, QObject *parent)
    : QObject(parent)
    , _pins(std::move(pinsRoom))
    // No clipboard writer: a pin is never applied. Pictures stay sealed until shown.
    , _store(std::make_shared<HistoryStore>(std::move(box), nullptr, pins::maxPinned,
                                            HistoryStore::Pictures::Sealed)) {
    connect(room, &WebSocketClipStore::history, this,
            [this](const QList<RemoteClip> &clips) { _roomClips = clips; });
    connect(_pins.get(), &WebSocketClipStore::history, this,
            [this](const QList<RemoteClip> &clips) { _onPins(clips); });
}

PinBoard::~PinBoard() {
    dispose();
}

bool PinBoard::isPinned(const QString &hash) const {
    return pins::findClip(_pinnedClips, hash).has_value();
}

QCoro::Task<> PinBoard::_onPins(QList<RemoteClip> clips) {
    QPointer<PinBoard> self(this);
    _pinnedClips = clips;
    std::shared_ptr<HistoryStore> store = _store;
    QList<HistoryItem> items;
    try {
        items = co_await store->project(std::move(clips));
    } catch (const std::exception &) {
        // The list stays as it was; the next report rebuilds it.
        co_return;
    }
    if (!self || _disposed) {
        co_return;
    }
    _items = std::move(items);
    Q_EMIT itemsChanged();
}

QCoro::Task<> PinBoard::pin(QString hash) {
    if (_disposed) {
        co_return;
    }
    if (const auto refusal = pins::refusalFor(_pinnedClips, hash)) {
        if (refusal->alreadyPinned) {
            co_return;
        }
        throw Error(refusal->message);
    }
    const std::optional<RemoteClip> clip = pins::findClip(_roomClips, hash);
    if (!clip) {
        throw Error(QStringLiteral("Not pinned: the clip has left the history."));
    }
    // Made before the co_await, not inside it (GCC 12 destroys such temporaries twice).
    EncryptedClip pinned = pins::pinnedCopy(*clip);
    co_await _pins->append(std::move(pinned));
}

QCoro::Task<> PinBoard::unpin(QString hash) {
    if (_disposed) {
        co_return;
    }
    QStringList hashes{hash};
    co_await _pins->deleteHashes(std::move(hashes));
}

QCoro::Task<> PinBoard::clear() {
    if (_disposed) {
        co_return;
    }
    co_await _pins->clearAll();
}

void PinBoard::dispose() {
    if (_disposed) {
        return;
    }
    _disposed = true;
    if (_pins) {
        closeAndDrop(std::move(_pins));
    }
}

} // namespace dovrel
