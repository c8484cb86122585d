#pragma once

#include "core/history/history_store.h"
#include "core/models/clip_records.h"

#include <QList>
#include <QString>
#include <optional>

namespace dovrel::pins {

/// Most clips a group keeps pinned: as many as a room keeps by default and as a history
/// list shows. Past it the relay would drop the oldest pin without telling anyone, so
/// pinning one more is refused instead.
inline constexpr qsizetype maxPinned = HistoryStore::defaultLimit;

/// What to send to the pins room to pin this clip: the clip as the history holds it,
/// still sealed. Nothing is opened or sealed again, so the pin carries the same content,
/// details and hash as the clip it pins.
[[nodiscard]] EncryptedClip pinnedCopy(const RemoteClip &clip);

/// The clip of `clips` whose hash is `hash`.
[[nodiscard]] std::optional<RemoteClip> findClip(const QList<RemoteClip> &clips,
                                                 const QString &hash);

/// Why `hash` cannot be pinned among the pins already in the pins room, or nothing when
/// it can.
struct PinRefusal {
    /// Nothing to do rather than a failure.
    bool alreadyPinned = false;
    QString message;
};
[[nodiscard]] std::optional<PinRefusal> refusalFor(const QList<RemoteClip> &pinned,
                                                   const QString &hash);

} // namespace dovrel::pins
