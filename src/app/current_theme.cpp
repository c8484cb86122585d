/*
 * Keeps the palette and colour scheme that QML reads in step with the theme controller's mode and,
 * in system mode, the desktop's appearance. Mode changes, controller swaps and application palette
 * events all funnel into _retarget, which picks the target palette and leaves if it is already the
 * one in _to. Otherwise it restarts from whatever is on screen, and a 0→1 animation drives _step,
 * or a single _step(1.0) jumps straight there. Each step switches the palette at the half-way
 * point and fades the scheme.
 */
#include "app/current_theme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

namespace dovrel {

// _scheme is initialised from _fromScheme, which works only because _fromScheme is declared first.
// With no controller yet, the closing _retarget finds light already in _to and returns without
// animating.
CurrentTheme::CurrentTheme(QObject *parent)
    : QObject(parent)
    , _systemDark(desktopIsDark())
    , _fromScheme(_schemeOf(DovrelColors::light()))
    , _scheme(_fromScheme) {
    // A child, so that tests can find it and drive it by hand.
    _animation.setParent(this);
    _animation.setDuration(switchDurationMs);
    _animation.setStartValue(0.0);
    _animation.setEndValue(1.0);
    // Each animation value, from 0 to 1 over switchDurationMs, becomes one _step.
    connect(&_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { _step(value.toDouble()); });
    if (qApp) {
        // Without an application object no palette events arrive, and desktopIsDark already
        // reported light.
        qApp->installEventFilter(this);
    }
    _retarget();
}

ColorScheme CurrentTheme::_schemeOf(const DovrelColors &palette) {
    return ColorScheme::fromSeed(palette.accent(), palette.isDark(), palette.background());
}

bool CurrentTheme::desktopIsDark() {
    // A core-only application has no GUI palette, so it counts as light.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        return false;
    }
    // Lightness runs 0–255; a window colour of lightness 40 counts as dark, and one of 200 does
    // not.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

void CurrentTheme::setThemeController(ThemeController *controller) {
    if (_controller == controller) {
        return;
    }
    if (_controller) {
        // Drops every connection from the old controller to this object, so its mode changes stop
        // retargeting.
        disconnect(_controller, nullptr, this, nullptr);
    }
    _controller = controller;
    if (_controller) {
        // The controller is held in a QPointer, so if it is destroyed targetDark sees null and
        // falls back to light.
        connect(_controller, &ThemeController::modeChanged, this, [this] { _retarget(); });
    }
    Q_EMIT themeControllerChanged();
    // Taking up a controller is the start of the program, not a change to animate.
    _retarget(false);
}

void CurrentTheme::setSystemDark(bool dark) {
    if (_systemDark == dark) {
        return;
    }
    _systemDark = dark;
    Q_EMIT systemDarkChanged();
    _retarget();
}

bool CurrentTheme::targetDark() const {
    if (!_controller) {
        return false;
    }
    switch (_controller->mode()) {
    case ThemeController::Mode::Light:
        return false;
    case ThemeController::Mode::Dark:
        return true;
    case ThemeController::Mode::System:
        break;
    }
    // Only System mode reaches here, and it follows the desktop.
    return _systemDark;
}

bool CurrentTheme::eventFilter(QObject *watched, QEvent *event) {
    // The event is never consumed; the base result lets it continue.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        setSystemDark(desktopIsDark());
    }
    return QObject::eventFilter(watched, event);
}

void CurrentTheme::_retarget(bool animate) {
    const DovrelColors *target = targetDark() ? &DovrelColors::dark() : &DovrelColors::light();
    if (target == _to) {
        return;
    }
    // A change during a change starts from what is on screen now.
    _from = _shown;
    _fromScheme = _scheme;
    _to = target;
    // Stopping first makes start() begin again at 0 rather than continuing.
    _animation.stop();
    if (animate) {
        _animation.start();
    } else {
        _step(1.0);
    }
}

void CurrentTheme::_step(double t) {
    // paletteChanged fires only when the chosen palette pointer changes, once per switch, while
    // schemeChanged fires on every step.
    const DovrelColors *shown = &DovrelColors::lerp(*_from, _to, t);
    // The target's scheme is regenerated on every step from the captured starting scheme.
    _scheme = ColorScheme::blend(_fromScheme, _schemeOf(*_to), t);
    Q_EMIT schemeChanged();
    if (shown != _shown) {
        _shown = shown;
        Q_EMIT paletteChanged();
    }
}

} // namespace dovrel
