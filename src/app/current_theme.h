#pragma once

#include "app/color_scheme.h"
#include "app/dovrel_colors.h"
#include "app/theme_controller.h"

#include <QObject>
#include <QPointer>
#include <QVariantAnimation>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// What QML reaches as `Ck`: the palette and generated colour scheme of the theme in
/// force. It follows the theme controller (and, in system mode, the desktop's
/// appearance); a change animates over 200 ms, in which the palette switches at the
/// half-way point and the scheme fades. Without a controller it stays light.
class CurrentTheme : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Ck)
    QML_SINGLETON
    Q_PROPERTY(dovrel::ThemeController *themeController READ themeController WRITE
                   setThemeController NOTIFY themeControllerChanged)
    Q_PROPERTY(dovrel::DovrelColors palette READ palette NOTIFY paletteChanged)
    Q_PROPERTY(dovrel::ColorScheme scheme READ scheme NOTIFY schemeChanged)
    Q_PROPERTY(bool systemDark READ systemDark WRITE setSystemDark NOTIFY systemDarkChanged)
    Q_PROPERTY(dovrel::DovrelColors light READ light CONSTANT)
    Q_PROPERTY(dovrel::DovrelColors dark READ dark CONSTANT)
    Q_PROPERTY(QColor onAccent READ onAccent CONSTANT)

public:
    static constexpr int switchDurationMs = 200;

    explicit CurrentTheme(QObject *parent = nullptr);

    ThemeController *themeController() const { return _controller; }
    void setThemeController(ThemeController *controller);
    const DovrelColors &palette() const { return *_shown; }
    const ColorScheme &scheme() const { return _scheme; }
    bool systemDark() const { return _systemDark; }
    /// Set from the desktop's appearance; tests set it directly.
    void setSystemDark(bool dark);
    DovrelColors light() const { return DovrelColors::light(); }
    DovrelColors dark() const { return DovrelColors::dark(); }
    QColor onAccent() const { return DovrelColors::onAccent(); }

    Q_INVOKABLE QString hex(const QColor &color) const { return DovrelColors::hex(color); }

    /// Whether the theme in force is (or is heading to) the dark one.
    bool targetDark() const;

    /// The desktop's appearance as far as Qt 6.4 tells it: a dark window colour.
    static bool desktopIsDark();

Q_SIGNALS:
    void themeControllerChanged();
    void paletteChanged();
    void schemeChanged();
    void systemDarkChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _retarget(bool animate = true);
    void _step(double t);
    static ColorScheme _schemeOf(const DovrelColors &palette);

    QPointer<ThemeController> _controller;
    bool _systemDark = false;
    const DovrelColors *_from = &DovrelColors::light();
    const DovrelColors *_to = &DovrelColors::light();
    const DovrelColors *_shown = &DovrelColors::light();
    ColorScheme _fromScheme;
    ColorScheme _scheme;
    QVariantAnimation _animation;
};

} // namespace dovrel
