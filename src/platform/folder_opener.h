#pragma once

#include <QUrl>

namespace dovrel {

/// Shows a folder in the desktop's file manager. Behind an interface so that tests see
/// which folder would be shown without starting a file manager.
class FolderOpener {
public:
    virtual ~FolderOpener();
    /// `folder` is a file:// URL. False when nothing on the desktop could show it.
    [[nodiscard]] virtual bool open(const QUrl &folder) = 0;
};

/// The desktop's own way: QDesktopServices (xdg-open, or the portal in a sandbox).
class DesktopFolderOpener final : public FolderOpener {
public:
    [[nodiscard]] bool open(const QUrl &folder) override;
};

} // namespace dovrel
