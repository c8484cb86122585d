#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>
#include <optional>

namespace dovrel {

/// One of the two fixed palettes every screen draws from. Screens name colours only by
/// these roles; a default-constructed palette is the light one, so a screen built
/// outside the themed tree still gets sensible colours.
class DovrelColors {
    Q_GADGET
    QML_VALUE_TYPE(dovrelColors)
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor ink READ ink CONSTANT)
    Q_PROPERTY(QColor border READ border CONSTANT)
    Q_PROPERTY(QColor borderStrong READ borderStrong CONSTANT)
    Q_PROPERTY(QColor textFaint READ textFaint CONSTANT)
    Q_PROPERTY(QColor textMuted READ textMuted CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor danger READ danger CONSTANT)
    Q_PROPERTY(QColor snackBackground READ snackBackground CONSTANT)
    Q_PROPERTY(QColor dialogSurface READ dialogSurface CONSTANT)
    Q_PROPERTY(QColor selectedSurface READ selectedSurface CONSTANT)
    Q_PROPERTY(bool isDark READ isDark CONSTANT)

public:
    /// The roles as ARGB values, in slot order.
    struct Roles {
        QRgb background, surface, ink, border, borderStrong, textFaint, textMuted, accent, danger,
            snackBackground, dialogSurface, selectedSurface;
        bool isDark;
        friend bool operator==(const Roles &, const Roles &) = default;
    };

    DovrelColors();

    static const DovrelColors &light();
    static const DovrelColors &dark();

    /// Text, icons and spinners on accent-filled controls, in both palettes.
    static QColor onAccent() { return QColor::fromRgba(0xFFF4F1EA); }

    /// Six lower-case hexadecimal digits of the colour's RGB, without alpha or "#".
    static QString hex(const QColor &color);

    /// The palette shown at fraction t of a theme change from `from` to `to`: palettes
    /// are never blended, they switch at the half-way point; without a target palette
    /// the current one stays.
    static const DovrelColors &lerp(const DovrelColors &from, const DovrelColors *to, double t);

    QColor background() const { return QColor::fromRgba(_roles.background); }
    QColor surface() const { return QColor::fromRgba(_roles.surface); }
    QColor ink() const { return QColor::fromRgba(_roles.ink); }
    QColor border() const { return QColor::fromRgba(_roles.border); }
    QColor borderStrong() const { return QColor::fromRgba(_roles.borderStrong); }
    QColor textFaint() const { return QColor::fromRgba(_roles.textFaint); }
    QColor textMuted() const { return QColor::fromRgba(_roles.textMuted); }
    QColor accent() const { return QColor::fromRgba(_roles.accent); }
    QColor danger() const { return QColor::fromRgba(_roles.danger); }
    QColor snackBackground() const { return QColor::fromRgba(_roles.snackBackground); }
    QColor dialogSurface() const { return QColor::fromRgba(_roles.dialogSurface); }
    QColor selectedSurface() const { return QColor::fromRgba(_roles.selectedSurface); }
    bool isDark() const { return _roles.isDark; }

    const Roles &roles() const { return _roles; }
    friend bool operator==(const DovrelColors &a, const DovrelColors &b) {
        return a._roles == b._roles;
    }

private:
    explicit DovrelColors(const Roles &roles)
        : _roles(roles) {}

    Roles _roles;
};

} // namespace dovrel
