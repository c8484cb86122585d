#pragma once

#include <QMimeData>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace dovrel::fileclipboard {

inline const QString uriListType = QStringLiteral("text/uri-list");
/// GNOME's file managers: "copy" or "cut", then one URL a line.
inline const QString gnomeFilesType = QStringLiteral("x-special/gnome-copied-files");
/// KDE's mark of a cut ("1"); a cut is sent as a copy all the same.
inline const QString kdeCutType = QStringLiteral("application/x-kde-cutselection");

/// The local files a file manager put on the clipboard, or nothing when the clipboard
/// does not hold a copy of files: a list that names anything but local files (a web
/// page's links) is a text, not files. Read from GNOME's list when present, otherwise
/// from text/uri-list.
[[nodiscard]] std::optional<QStringList> localFiles(const QMimeData *data);

/// Clipboard contents that paste as these files in a file manager: text/uri-list,
/// GNOME's list as a copy, and the paths as plain text for everything else.
[[nodiscard]] std::unique_ptr<QMimeData> mimeDataFor(const QStringList &paths);

} // namespace dovrel::fileclipboard
