#pragma once

#include "core/backend/held_clips.h"
#include "core/models/clip_records.h"

#include <QList>
#include <QString>
#include <memory>

namespace dovrel {
class Preferences;
}

namespace dovrel::historycache {

/// Clips whose ciphertext is longer than this are left out of the cache: the cache
/// only has to show the list before the relay answers, not to hold large images.
inline constexpr qsizetype maxCachedCiphertext = 64'000;

/// "dovrel.clips." and a hash of the room token that is the same in every run and
/// every version (FNV-1a, 64 bits, over the token's UTF-8 bytes, in lowercase
/// hexadecimal without leading zeros). Qt's qHash is seeded per process, so it won't do.
[[nodiscard]] QString keyFor(const QString &roomToken);

/// The compact JSON array of these clips: one object per clip, in order, with the
/// seven clip members and "ts" in the relay's watermark form. What the program stores
/// is the selection below.
[[nodiscard]] QString encode(const QList<RemoteClip> &clips);

/// The same array, of only the clips behind the items shown: the clips of the report
/// (in its order) that a shown item was made from, matched by hash and time. So the
/// cache never holds a clip that did not open, nor more clips than items are shown.
[[nodiscard]] QString encode(const QList<RemoteClip> &clips, const QList<HistoryItem> &shown);

/// The clips of a cached array. Throws dovrel::Error when the text is not such an array
/// or one of its elements is not a valid clip.
[[nodiscard]] QList<RemoteClip> decode(const QString &json);

/// The sealed clips of the cache under key, read when asked (the cache may change or lose
/// a clip between a join and its answer), for a join to name. A damaged cache holds none.
[[nodiscard]] HeldClips held(std::shared_ptr<Preferences> preferences, QString key);

} // namespace dovrel::historycache
