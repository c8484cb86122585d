#pragma once

#include "core/files/file_bundle.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

namespace dovrel::safesaver {

/// Longest name saved, in UTF-8 bytes: below the usual 255 of a file system, with room
/// for " (999)" and for the temporary name a file is written under first.
inline constexpr qsizetype maxNameBytes = 200;

/// A name another device chose, made fit to save under in one folder: path separators
/// and control characters (line breaks included) become "_", leading dots and white space
/// go (nothing hidden, never "." or ".."), and a name longer than maxNameBytes is cut,
/// keeping its extension. Never empty: "file" when nothing is left.
[[nodiscard]] QString safeName(QStringView name);

/// Where received files go: "Dovrel" in the user's download folder.
[[nodiscard]] QString downloadFolder();

/// The files of a bundle, saved.
struct Saved {
    /// The folder they were saved in.
    QString folder;
    /// Each file's full path, in the bundle's order.
    QStringList paths;
};

/// Saves each entry of the bundle in the folder (created when missing, never through a
/// link), under its safe name; a name already taken gets " (2)", " (3)", … Each file is
/// written under a temporary name and then renamed to one not taken, so a file that is
/// there is never replaced and a half-written file never has a real name. Files are made
/// rw-r--r-- (less where the umask says so): never executable, whatever the sender had.
/// Throws Error naming the file that could not be written; files saved before it stay.
[[nodiscard]] Saved save(QByteArrayView content, const QList<filebundle::Entry> &entries,
                         const QString &folder);

} // namespace dovrel::safesaver
