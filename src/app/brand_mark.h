#pragma once

#include <QObject>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// Where the animated mark stands at one moment of its cycle.
struct MarkMotion {
    Q_GADGET
    QML_VALUE_TYPE(markMotion)
    Q_PROPERTY(double pupilScale MEMBER pupilScale)
    Q_PROPERTY(double tilt MEMBER tilt)
    Q_PROPERTY(double bob MEMBER bob)

public:
    /// Vertical scale of the pupils: 0 while a blink closes them, 1 when open.
    double pupilScale = 1;
    /// Rotation about the bottom centre, radians, clockwise for positive values.
    double tilt = 0;
    /// Downward shift in pixels (upward when negative).
    double bob = 0;
};

/// The brand mark: its SVG text, built from three colours given as six hex digits, and
/// the motion of its animated form. Stateless; QML reaches it as a singleton.
class BrandMark : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double aspect READ aspect CONSTANT)
    Q_PROPERTY(int cycleMs READ cycleMs CONSTANT)
    Q_PROPERTY(double pupilPivotY READ pupilPivotY CONSTANT)

public:
    using QObject::QObject;

    /// Width over height of the 60 x 84 canvas.
    static constexpr double aspectRatio = 60.0 / 84.0;
    /// One sway-and-blink cycle of the animated mark.
    static constexpr int cycleDurationMs = 5500;
    /// The pupils close about this fraction of the height from the top (on the eyes).
    static constexpr double pupilPivot = 0.105;

    double aspect() const { return aspectRatio; }
    int cycleMs() const { return cycleDurationMs; }
    double pupilPivotY() const { return pupilPivot; }

    /// The whole mark: body, both eyes and both pupils.
    Q_INVOKABLE QString svg(const QString &bodyHex, const QString &eyeLineHex,
                            const QString &eyeFillHex) const;
    /// The body and both eyes, without pupils (the still layer of the animated mark).
    Q_INVOKABLE QString baseSvg(const QString &bodyHex, const QString &eyeLineHex,
                                const QString &eyeFillHex) const;
    /// The two pupils alone on the same canvas (the blinking layer).
    Q_INVOKABLE QString pupilsSvg(const QString &eyeLineHex) const;

    /// The animated mark's pose at clock value t in [0, 1) for a mark `size` high.
    Q_INVOKABLE dovrel::MarkMotion motion(double t, double size) const;

    /// Milliseconds from the clock value t to the next tick worth showing: swayTickMs
    /// while the mark only sways (under half a pixel per tick at size 58), blinkTickMs
    /// from shortly before a blink until shortly after it.
    Q_INVOKABLE int tickMs(double t) const;
    static constexpr int swayTickMs = 125;
    static constexpr int blinkTickMs = 40;
};

} // namespace dovrel
