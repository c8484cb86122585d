#pragma once

#include "core/backend/websocket_clip_store.h"
#include "core/crypto/crypto_box.h"
#include "core/history/history_store.h"
#include "core/models/clip_records.h"

#include <QCoroTask>
#include <QList>
#include <QObject>
#include <memory>

namespace dovrel {

/// The group's pinned clips, kept in a room of their own (the pins room, whose token the
/// group key gives: PairingKey::pinsRoomToken) so that the main room's history limit
/// never drops them and the relay sees just another room of sealed clips.
///
/// Pinning sends the clip, still sealed as the main room holds it, to the pins room;
/// unpinning deletes it there. Nothing that arrives in the pins room is put on the
/// clipboard: pinning is not copying.
class PinBoard : public QObject {
    Q_OBJECT

public:
    /// `room` is the main room's client, read for the clips to pin; it must outlive the
    /// board. `pinsRoom` is the pins room's client, owned from now on.
    PinBoard(WebSocketClipStore *room, std::unique_ptr<WebSocketClipStore> pinsRoom,
             std::shared_ptr<const CryptoBox> box, QObject *parent = nullptr);
    ~PinBoard() override;

    /// The pinned clips, newest pin first.
    const QList<HistoryItem> &items() const { return _items; }
    bool isPinned(const QString &hash) const;

    /// Pins the clip of the main room with this hash. Throws Error with a message fit to
    /// show when it cannot be pinned (no longer in the room, too many pins); pinning a
    /// pinned clip does nothing.
    QCoro::Task<> pin(QString hash);
    QCoro::Task<> unpin(QString hash);
    /// Unpins everything.
    QCoro::Task<> clear();
    /// Stops for good; the pins room's connection is closed.
    void dispose();

Q_SIGNALS:
    void itemsChanged();

private:
    QCoro::Task<> _onPins(QList<RemoteClip> clips);

    QList<RemoteClip> _roomClips;
    QList<RemoteClip> _pinnedClips;
    std::unique_ptr<WebSocketClipStore> _pins;
    std::shared_ptr<HistoryStore> _store;
    QList<HistoryItem> _items;
    bool _disposed = false;
};

} // namespace dovrel
