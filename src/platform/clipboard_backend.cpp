#include "platform/clipboard_backend.h"

#include "platform/system_clipboard.h"

#include <QGuiApplication>

#ifdef DOVREL_WAYLAND_CLIPBOARD
#include "platform/wayland_data_control_clipboard.h"
#endif

namespace dovrel {

void chooseDisplayPlatform() {
#ifdef DOVREL_WAYLAND_CLIPBOARD
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qEnvironmentVariableIsEmpty("DISPLAY")) {
        return;
    }
    if (!WaylandDataControlClipboard::compositorOffersDataControl()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
#endif
}

ChosenClipboard makeSystemClipboard() {
    if (QGuiApplication::platformName() != u"wayland") {
        return {std::make_unique<QtSystemClipboard>(), true};
    }
#ifdef DOVREL_WAYLAND_CLIPBOARD
    if (auto clipboard = WaylandDataControlClipboard::connectToCompositor()) {
        return {std::move(clipboard), true};
    }
#endif
    return {std::make_unique<QtSystemClipboard>(), false};
}

} // namespace dovrel
