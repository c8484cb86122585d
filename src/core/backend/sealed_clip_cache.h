#pragma once

#include "core/backend/held_clips.h"
#include "core/models/clip_records.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <memory>
#include <optional>

namespace dovrel {

/// Sealed clips of one room kept on disk between runs, so that a join can name them and
/// the relay answers them by reference instead of sending them again.
///
/// One file per clip, named after its fingerprint made safe for a path ('+' and '/' of
/// base64 become '-' and '_', without the padding); anything that is not a fingerprint is
/// never made a file name, and files of any other name are ignored. Files are written
/// whole or not at all and readable by the owner only. Only sealed clips are written,
/// only those long enough to be worth naming, and the newest up to maxBytes are kept.
class WebSocketClipStore;

class SealedClipCache {
public:
    /// The bound per room: a room holds at most 128 MiB, and only its twenty largest
    /// clips can be named in a join anyway.
    static constexpr qint64 defaultMaxBytes = qint64(64) << 20;

    explicit SealedClipCache(QString dir, qint64 maxBytes = defaultMaxBytes);

    /// The cache of this room under root (the program's data directory): a sub-directory
    /// named by a digest of the room token, so the token itself is not on disk.
    [[nodiscard]] static SealedClipCache forRoom(const QString &root, const QString &roomToken);
    /// $XDG_DATA_HOME/dovrel/held (or the system's equivalent); empty when there is none.
    [[nodiscard]] static QString defaultRoot();

    /// What a WebSocketClipStore may name and fill references from.
    [[nodiscard]] HeldClips view() const;

    /// Writes the clips not yet held and marks the held ones as recent, then lets the
    /// oldest go past the bound. A clip that cannot be written is left out: the cache
    /// only saves downloads, so a failure costs a download, never a clip.
    void keep(const QList<RemoteClip> &clips) const;

    /// The held clip with this fingerprint, or nothing (never held, unreadable, damaged).
    [[nodiscard]] std::optional<RemoteClip> find(const QString &hash) const;

    /// Removes every room's cache under root: it belongs to the pairing.
    static void wipe(const QString &root);

    const QString &dir() const { return _dir; }

private:
    [[nodiscard]] QString _path(const QString &hash) const;
    void _trim() const;

    QString _dir;
    qint64 _maxBytes;
};

/// A room's client on relay whose joins name the clips of the room's cache under root,
/// and which keeps in that cache every history it hears.
[[nodiscard]] std::unique_ptr<WebSocketClipStore>
connectWithSealedCache(const QUrl &relay, QString room, const QString &root);

} // namespace dovrel
