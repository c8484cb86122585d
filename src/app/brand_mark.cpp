#include "app/brand_mark.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace dovrel {

namespace {

QString open() {
    return QStringLiteral(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 60 84">)");
}

QString close() {
    return QStringLiteral("</svg>");
}

QString bodyAndEyes(const QString &bodyHex, const QString &eyeLineHex, const QString &eyeFillHex) {
    const QString eye = QStringLiteral(
        R"(<circle cx="%1" cy="8" r="6.5" fill="#%2" stroke="#%3" stroke-width="2"/>)");
    return QStringLiteral(
               R"(<path d="M18,24 V58 A12,12 0 0 0 42,58 V18 A8,8 0 0 0 26,18 V56 A4,4 0 0 0 34,56 V26" )"
               R"(fill="none" stroke="#%1" stroke-width="7" stroke-linecap="round"/>)")
               .arg(bodyHex) +
           eye.arg(QStringLiteral("24"), eyeFillHex, eyeLineHex) +
           eye.arg(QStringLiteral("38"), eyeFillHex, eyeLineHex);
}

QString pupils(const QString &eyeLineHex) {
    const QString pupil = QStringLiteral(R"(<circle cx="%1" cy="9" r="3" fill="#%2"/>)");
    return pupil.arg(QStringLiteral("25.5"), eyeLineHex) +
           pupil.arg(QStringLiteral("39.5"), eyeLineHex);
}

/// 1 outside a blink, falling linearly to 0 at the blink's centre.
double openness(double distance) {
    constexpr double halfBlink = 0.035;
    return distance >= halfBlink ? 1.0 : distance / halfBlink;
}

} // namespace

QString BrandMark::svg(const QString &bodyHex, const QString &eyeLineHex,
                       const QString &eyeFillHex) const {
    return open() + bodyAndEyes(bodyHex, eyeLineHex, eyeFillHex) + pupils(eyeLineHex) + close();
}

QString BrandMark::baseSvg(const QString &bodyHex, const QString &eyeLineHex,
                           const QString &eyeFillHex) const {
    return open() + bodyAndEyes(bodyHex, eyeLineHex, eyeFillHex) + close();
}

QString BrandMark::pupilsSvg(const QString &eyeLineHex) const {
    return open() + pupils(eyeLineHex) + close();
}

MarkMotion BrandMark::motion(double t, double size) const {
    const double s = std::sin(2 * std::numbers::pi * t);
    MarkMotion m;
    m.pupilScale = std::min(openness(std::abs(t - 0.32)), openness(std::abs(t - 0.78)));
    m.tilt = 0.05 * s;
    m.bob = 0.055 * size * s;
    return m;
}

int BrandMark::tickMs(double t) const {
    // A blink lasts 0.07 of the cycle around 0.32 and 0.78; the margin makes sure a slow
    // tick never steps over its start.
    constexpr double nearBlink = 0.035 + 0.025;
    const bool blinking = std::abs(t - 0.32) < nearBlink || std::abs(t - 0.78) < nearBlink;
    return blinking ? blinkTickMs : swayTickMs;
}

} // namespace dovrel
