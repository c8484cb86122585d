#pragma once

#include "core/files/file_bundle.h"
#include "core/models/errors.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace dovrel {

/// Files on this device that are larger, together, than one clip may carry.
class BundleTooLarge : public Error {
public:
    BundleTooLarge(QString message, qint64 bytes)
        : Error(std::move(message))
        , bytes(bytes) {}
    /// The content's size, or a lower bound once reading stopped.
    qint64 bytes;
};

/// Files read from this device's disk into the content of one clip of files.
struct LocalBundle {
    QByteArray content;
    QList<filebundle::Entry> entries;
    /// What was left out, each as a sentence naming it: links (never followed inside a
    /// folder) and special files (pipes, devices, sockets), which have no bytes to send.
    QStringList skipped;
};

/// Reads the files at these local paths: a file as it is, a folder as "NAME.zip", a zip
/// archive of what it holds. A path given here that is a link is taken for what it
/// points to (the person picked it); inside a folder links are left out and said so.
/// Each file's bytes are read straight into the content, and reading stops as soon as the
/// content would be larger than maxBytes: BundleTooLarge. Throws Error naming the path
/// for a path that does not exist or cannot be read, and when nothing is left to send.
/// Call it off the interface thread: it reads up to maxBytes from disk.
[[nodiscard]] LocalBundle readLocalFiles(const QStringList &paths, qint64 maxBytes);

} // namespace dovrel
