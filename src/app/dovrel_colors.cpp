/*
 * Holds the two fixed role tables and hands out one shared instance of each. Callers such as
 * CurrentTheme tell palettes apart by address, which relies on there being one instance per
 * palette.
 */
#include "app/dovrel_colors.h"

namespace dovrel {

namespace {

// clang-format off
constexpr DovrelColors::Roles lightRoles{
    0xFFF4F1EA, 0xFFFFFFFF, 0xFF1E1C15, 0xFFE3DED2, 0xFFCFC9BA, 0xFFA39C8B,
    0xFF7A7466, 0xFF1F4B3F, 0xFF9A4432, 0xFF262319, 0xFFFBFAF6, 0xFFF1F5F2, false};
// The values follow the field order of Roles, and the final flag is isDark.
constexpr DovrelColors::Roles darkRoles{
    0xFF181712, 0xFF211F18, 0xFFF0EDE4, 0xFF2E2C23, 0xFF3A3730, 0xFF6E6857,
    0xFFA8A292, 0xFF8FBCA6, 0xFFCF7A68, 0xFF2E2B22, 0xFF211F18, 0xFF20291F, true};
// clang-format on

} // namespace

DovrelColors::DovrelColors()
    : _roles(lightRoles) {}

const DovrelColors &DovrelColors::light() {
    // The function-local static is built on the first call and lives for the rest of the program,
    // so stored pointers to it stay valid.
    static const DovrelColors palette(lightRoles);
    return palette;
}

const DovrelColors &DovrelColors::dark() {
    static const DovrelColors palette(darkRoles);
    return palette;
}

QString DovrelColors::hex(const QColor &color) {
    // rgba() is AARRGGBB; padding keeps eight digits when alpha is zero (0x000000ff gives
    // "000000ff"), so dropping two always removes the alpha.
    const QString argb = QString::number(color.rgba(), 16).rightJustified(8, QLatin1Char('0'));
    return argb.mid(2);
}

const DovrelColors &DovrelColors::lerp(const DovrelColors &from, const DovrelColors *to, double t) {
    // A null target, or any t below 0.5, keeps the starting palette.
    if (to == nullptr || t < 0.5) {
        return from;
    }
    return *to;
}

} // namespace dovrel
