#pragma once

#include "core/models/clip_records.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <variant>

namespace dovrel::relaymessage {

/// The room's history: its newest clips, oldest first.
struct History {
    QList<RemoteClip> clips;
    /// How many clips the relay listed; more than clips.size() when only the newest
    /// were read.
    qsizetype listed = 0;
    /// Clips the relay listed only by reference (the join named them as held) that this
    /// device could not find: they are missing from clips, in list order.
    QStringList unresolved;
};
/// A clip stored in the room (sent by any member, this device included).
struct Clip {
    RemoteClip clip;
};
/// Clips deleted in the room: each hash once, in no particular order.
struct Deleted {
    QStringList hashes;
};
/// The room was cleared.
struct Cleared {};
/// The relay settled a clip this device sent: accepted ("ack") or refused ("reject").
struct Settled {
    QString hash;
    bool accepted = false;
};
/// Anything else: a type this client does not know, or a settlement without a hash.
/// Ignored, so that a newer relay can add messages.
struct Other {};

using Message = std::variant<History, Clip, Deleted, Cleared, Settled, Other>;

/// What to do with each clip as it is read, before the next is read: a history of large
/// clips can then be moved out of memory clip by clip instead of all at once.
using KeepClip = std::function<RemoteClip(RemoteClip)>;

/// The device's own copy of a clip the relay answered by reference, or nothing when the
/// device no longer holds it.
using FindHeld = std::function<std::optional<RemoteClip>(const QString &hash)>;

/// Reads one message from the relay. A known type whose members have the wrong shape
/// throws Error (naming the member, never what it holds); a history is read whole or
/// not at all. Of a history's clips only the last maxHistoryClips are read.
///
/// A history entry {"hash","timestamp","held":true} stands for a clip the join named as
/// held: it is filled from findHeld, the relay's timestamp replacing the held copy's.
/// One that findHeld does not know is listed in History::unresolved instead.
[[nodiscard]] Message read(const QJsonObject &message, qsizetype maxHistoryClips,
                           const KeepClip &keep = {}, const FindHeld &findHeld = {});

/// One clip object of a "history" or "clip" message, its timestamp included.
[[nodiscard]] RemoteClip readClip(const QJsonValue &value);

} // namespace dovrel::relaymessage
