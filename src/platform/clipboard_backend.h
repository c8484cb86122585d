#pragma once

#include <memory>

namespace dovrel {

class SystemClipboard;

/// Call before the QGuiApplication is made. On a Wayland session whose compositor
/// offers no data-control protocol (GNOME), a program sees copies made in other
/// programs only while one of its windows has the focus; on XWayland (Qt's xcb
/// platform) it watches the X11 clipboard, which the compositor keeps in step with the
/// Wayland one, without focus. So there, and where XWayland is at hand, Qt is asked to
/// start on xcb. A platform the user chose with QT_QPA_PLATFORM is left alone.
void chooseDisplayPlatform();

/// The clipboard the program watches, for the platform Qt runs on.
struct ChosenClipboard {
    std::unique_ptr<SystemClipboard> clipboard;
    /// False where copies made in other programs reach this one only while one of its
    /// windows has the focus (a Wayland compositor without data control, no XWayland).
    bool seesCopiesInBackground = true;
};

/// Call once the QGuiApplication exists: on Wayland the compositor's data-control
/// clipboard where it offers one, else the toolkit's clipboard.
[[nodiscard]] ChosenClipboard makeSystemClipboard();

} // namespace dovrel
