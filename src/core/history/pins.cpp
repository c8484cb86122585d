/*
 * Helpers for pinning clips: they copy a room clip into an encrypted pinned form, find a clip by
 * its hash, and decide whether a new pin is refused.
 */
#include "core/history/pins.h"

namespace dovrel::pins {

EncryptedClip pinnedCopy(const RemoteClip &clip) {
    return EncryptedClip(QString::fromLatin1(clip.sealedText()), clip.iv, clip.hash, clip.source,
                         clip.device, clip.kind, clip.mime);
}

// Scans from the back and returns the last entry with this hash, or nullopt when none matches.
std::optional<RemoteClip> findClip(const QList<RemoteClip> &clips, const QString &hash) {
    // The newest copy: the same content may be in the room twice.
    for (auto it = clips.crbegin(); it != clips.crend(); ++it) {
        if (it->hash == hash) {
            return *it;
        }
    }
    return std::nullopt;
}

std::optional<PinRefusal> refusalFor(const QList<RemoteClip> &pinned, const QString &hash) {
    // Checked before the count, so a clip that is already pinned gets this refusal even when the
    // list is full.
    if (findClip(pinned, hash)) {
        return PinRefusal{true, QStringLiteral("This clip is pinned already.")};
    }
    if (pinned.size() >= maxPinned) {
        return PinRefusal{false, QStringLiteral("Not pinned: %1 clips are pinned already, as "
                                                "many as can be kept. Unpin one first.")
                                     .arg(maxPinned)};
    }
    return std::nullopt;
}

} // namespace dovrel::pins
