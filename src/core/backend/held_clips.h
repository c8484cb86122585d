#pragma once

#include "core/models/clip_records.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <functional>
#include <optional>

namespace dovrel {

/// A sealed clip this device holds, as a join may name it.
struct HeldClip {
    QString hash;
    /// Ciphertext characters: what the relay saves by not sending it.
    qsizetype size = 0;
};

/// Sealed clips this device keeps outside the room's client (a cache that outlives one
/// connection or one run). A join names some of them, and the relay answers those by
/// reference; the client then takes its copy from here.
struct HeldClips {
    /// What is held now, in any order.
    std::function<QList<HeldClip>()> list;
    /// The held clip with this hash, or nothing when it is no longer held.
    std::function<std::optional<RemoteClip>(const QString &hash)> find;
};

namespace heldclips {

/// Most fingerprints a join names: with the room token this fills the relay's 1 KiB limit
/// on a first frame. A relay that predates the list closes a longer join outright.
inline constexpr qsizetype maxNamed = 20;
/// Shorter ciphertexts are not named: a reference costs about a hundred characters in the
/// answer and a fingerprint in the join, so a short text is cheaper sent in full.
inline constexpr qsizetype minSize = 400;

/// Whether text has the form of a clip's fingerprint: 44 characters of standard base64
/// ending in "=". Only such names go into a join or become file names.
[[nodiscard]] bool isHash(QStringView text);

/// The fingerprints a join names: the largest clips first, each once, at most maxNamed,
/// none shorter than minSize, none in excluded and none that is not a fingerprint.
[[nodiscard]] QStringList choose(QList<HeldClip> candidates, const QSet<QString> &excluded = {});

} // namespace heldclips

} // namespace dovrel
