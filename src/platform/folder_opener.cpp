/*
 * Hands folder URLs to QDesktopServices behind the FolderOpener interface.
 */
#include "platform/folder_opener.h"

#include <QDesktopServices>

namespace dovrel {

FolderOpener::~FolderOpener() = default;

bool DesktopFolderOpener::open(const QUrl &folder) {
    return QDesktopServices::openUrl(folder);
}

} // namespace dovrel
