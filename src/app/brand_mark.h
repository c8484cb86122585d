#pragma once

#include <QObject>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// Where the animated mark stands at one moment of its cycle.
struct MarkMotion {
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

public:
    using QObject::QObject;

    /// Width over height of the 60 x 84 canvas.
    static constexpr double aspectRatio = 60.0 / 84.0;
    /// One sway-and-blink cycle of the animated mark.
    static constexpr int cycleDurationMs = 5500;
    /// The pupils close about this fraction of the height from the top (on the eyes).
    static constexpr double pupilPivot = 0.105;
    /// The widest tilt either way, radians.
    static constexpr double largestTilt = 0.05;
    /// The deepest bob either way, as a fraction of the mark's height.
    static constexpr double largestBob = 0.055;

    double aspect() const { return aspectRatio; }

    /// The whole mark: body, both eyes and both pupils.
    Q_INVOKABLE QString svg(const QString &bodyHex, const QString &eyeLineHex,
                            const QString &eyeFillHex) const;
    /// The body and both eyes, without pupils (the still layer of the animated mark).
    Q_INVOKABLE QString baseSvg(const QString &bodyHex, const QString &eyeLineHex,
                                const QString &eyeFillHex) const;
    /// The two pupils alone on the same canvas (the blinking layer).
    Q_INVOKABLE QString pupilsSvg(const QString &eyeLineHex) const;

    /// The animated mark's pose at clock value t in [0, 1) for a mark `size` high.
    static MarkMotion motion(double t, double size);

    /// Milliseconds from the clock value t to the next pose worth drawing for a mark
    /// `size` high. While the mark only sways, the longest step (up to slowestTickMs)
    /// over which neither its bob nor its tilt moves it half a pixel: long near the ends
    /// of the sway, where it barely moves, short in the middle. During a blink,
    /// blinkTickMs, so the pupils close and open smoothly. No step passes the start or
    /// the end of a blink.
    static int tickMs(double t, double size);
    static constexpr int slowestTickMs = 500;
    static constexpr int blinkTickMs = 40;
};

} // namespace dovrel
