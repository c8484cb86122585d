#pragma once

#include <QColor>
#include <QObject>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// The colours of controls the screens do not colour themselves (text selection,
/// spinners without a colour, default notices), generated from one seed colour by
/// keeping its hue and stepping its lightness through fixed tones.
struct ColorScheme {
    Q_GADGET
    QML_VALUE_TYPE(colorScheme)
    Q_PROPERTY(QColor primary MEMBER primary)
    Q_PROPERTY(QColor onPrimary MEMBER onPrimary)
    Q_PROPERTY(QColor primaryContainer MEMBER primaryContainer)
    Q_PROPERTY(QColor onPrimaryContainer MEMBER onPrimaryContainer)
    Q_PROPERTY(QColor surface MEMBER surface)
    Q_PROPERTY(QColor onSurface MEMBER onSurface)
    Q_PROPERTY(QColor outline MEMBER outline)

public:
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer, surface, onSurface, outline;

    /// A tonal scheme from the seed for the given brightness, its surface replaced.
    static ColorScheme fromSeed(const QColor &seed, bool dark, const QColor &surface);
    /// The scheme at fraction t of a fade from a to b; every colour is blended.
    static ColorScheme blend(const ColorScheme &a, const ColorScheme &b, double t);

    friend bool operator==(const ColorScheme &, const ColorScheme &) = default;
};

} // namespace dovrel
