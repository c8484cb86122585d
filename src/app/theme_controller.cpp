/*
 * Holds the theme mode (light, dark or system) and saves it by name in preferences. load maps the
 * stored name to a mode, and set changes and saves it. Both go through _apply, which emits only on
 * a real change.
 */
#include "app/theme_controller.h"

namespace dovrel {

ThemeController::ThemeController(std::shared_ptr<Preferences> preferences, QObject *parent)
    : QObject(parent)
    , _preferences(std::move(preferences)) {}

QString ThemeController::modeName(Mode mode) {
    switch (mode) {
    case Mode::Light:
        return QStringLiteral("light");
    case Mode::Dark:
        return QStringLiteral("dark");
    case Mode::System:
        break;
    }
    // System, and any value outside the enum, both give "system".
    return QStringLiteral("system");
}

void ThemeController::load() {
    const std::optional<QString> stored = _preferences->getString(preferenceKey);
    // An absent or unrecognised stored name falls back to System.
    Mode mode = Mode::System;
    if (stored == modeName(Mode::Light)) {
        mode = Mode::Light;
    } else if (stored == modeName(Mode::Dark)) {
        mode = Mode::Dark;
    }
    _apply(mode);
}

void ThemeController::set(Mode mode) {
    if (mode == _mode) {
        return;
    }
    _apply(mode);
    // load never writes, so the key stays absent until the user picks a mode different from the
    // current one.
    _preferences->setString(preferenceKey, modeName(mode));
}

void ThemeController::_apply(Mode mode) {
    if (mode == _mode) {
        return;
    }
    _mode = mode;
    Q_EMIT modeChanged();
}

} // namespace dovrel
