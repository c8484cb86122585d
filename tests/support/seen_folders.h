#pragma once

#include "platform/folder_opener.h"

#include <QList>
#include <QUrl>

namespace dovrel::test {

/// "Open folder" as the program asks for it, recorded instead of starting a file manager.
class SeenFolders final : public FolderOpener {
public:
    QList<QUrl> opened;
    bool open(const QUrl &folder) override {
        opened.append(folder);
        return true;
    }
};

} // namespace dovrel::test
