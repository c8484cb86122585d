#include "app/color_scheme.h"

#include <algorithm>

namespace dovrel {

namespace {

/// The seed's hue at a lightness tone from 0 (black) to 100 (white), its saturation
/// scaled by `chroma` (1 keeps it, 0.1 gives the near-grey neutrals).
QColor tone(const QColor &seed, int lightness, double chroma = 1.0) {
    const QColor hsl = seed.toHsl();
    const float saturation =
        std::clamp(static_cast<float>(hsl.hslSaturationF() * chroma), 0.0F, 1.0F);
    // Greys have no hue (-1); any hue serves them.
    return QColor::fromHslF(std::max(hsl.hslHueF(), 0.0F), saturation,
                            static_cast<float>(lightness) / 100.0F);
}

QColor mix(const QColor &a, const QColor &b, double t) {
    const auto f = static_cast<float>(t);
    const auto channel = [f](float x, float y) { return x + (y - x) * f; };
    return QColor::fromRgbF(channel(a.redF(), b.redF()), channel(a.greenF(), b.greenF()),
                            channel(a.blueF(), b.blueF()), channel(a.alphaF(), b.alphaF()));
}

} // namespace

ColorScheme ColorScheme::fromSeed(const QColor &seed, bool dark, const QColor &surface) {
    ColorScheme s;
    s.primary = tone(seed, dark ? 80 : 40);
    s.onPrimary = tone(seed, dark ? 20 : 100);
    s.primaryContainer = tone(seed, dark ? 30 : 90);
    s.onPrimaryContainer = tone(seed, dark ? 90 : 10);
    s.surface = surface;
    s.onSurface = tone(seed, dark ? 90 : 10, 0.1);
    s.outline = tone(seed, dark ? 60 : 50, 0.15);
    return s;
}

ColorScheme ColorScheme::blend(const ColorScheme &a, const ColorScheme &b, double t) {
    // The ends exactly, without rounding on the way.
    if (t <= 0) {
        return a;
    }
    if (t >= 1) {
        return b;
    }
    return {mix(a.primary, b.primary, t),
            mix(a.onPrimary, b.onPrimary, t),
            mix(a.primaryContainer, b.primaryContainer, t),
            mix(a.onPrimaryContainer, b.onPrimaryContainer, t),
            mix(a.surface, b.surface, t),
            mix(a.onSurface, b.onSurface, t),
            mix(a.outline, b.outline, t)};
}

} // namespace dovrel
