#pragma once

#include "core/models/clip_records.h"

#include <QString>

namespace dovrel {

/// Keeps the ciphertexts of large clips in files instead of memory: a room's screenshots
/// are tens of megabytes of base64 that is read again only when a clip is opened.
///
/// Each ciphertext gets a file of its own that has no name (it is unlinked as soon as it
/// is made), so nothing is left on disk once the last clip holding it is gone, even
/// after a crash (on Windows, which has no such files, a temporary file removed with its
/// last holder). Only ciphertext is written. A file is read with read(), never mapped,
/// so what it holds stays in the page cache and out of the process's memory.
class ClipSpool {
public:
    /// The length from which ciphertexts are spooled; below it a file costs more than
    /// the memory it saves.
    static constexpr qsizetype defaultThreshold = 64 * 1024;

    /// dir: where the files are made; empty for the user's cache location.
    explicit ClipSpool(QString dir = QString(), qsizetype threshold = defaultThreshold);

    /// The clip with its ciphertext moved to a file when it is at least threshold
    /// characters long. It comes back unchanged when it is shorter or already spooled,
    /// and when no file can be written: it is then kept in memory, which costs memory
    /// but loses nothing.
    [[nodiscard]] RemoteClip spool(RemoteClip clip) const;

    const QString &dir() const { return _dir; }

private:
    QString _dir;
    qsizetype _threshold;
};

} // namespace dovrel
