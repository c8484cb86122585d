/*
 * Builds the brand mark's SVG text from three colour strings and works out its animated pose and
 * how long to wait before the next visible pose. All SVG pieces share one 60 x 84 canvas, so the
 * whole mark, the still layer and the pupil layer line up when drawn on top of each other. motion
 * derives tilt and bob from a single sine of the clock, and pupil scale from the two blinks.
 * tickMs steps motion forward to pick the wait.
 */
#include "app/brand_mark.h"

#include <algorithm>
#include <array>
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
    // The body is one round-capped stroked path coloured by %1, and both eyes are the same circle
    // placed at x 24 and x 38.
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

// The two blinks of a cycle, at these clock values, each lasting twice halfBlink.
constexpr std::array<double, 2> blinkCentres{0.32, 0.78};
constexpr double halfBlink = 0.035;

/// 1 outside a blink, falling linearly to 0 at the blink's centre.
double openness(double distance) {
    // A distance of 0.0175 from a blink centre gives an openness of 0.5.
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

MarkMotion BrandMark::motion(double t, double size) {
    const double s = std::sin(2 * std::numbers::pi * t);
    MarkMotion m;
    m.pupilScale =
        std::min(openness(std::abs(t - blinkCentres[0])), openness(std::abs(t - blinkCentres[1])));
    m.tilt = largestTilt * s;
    m.bob = largestBob * size * s;
    return m;
}

int BrandMark::tickMs(double t, double size) {
    const double cycle = cycleDurationMs;
    // Clock milliseconds to the next blink boundary, start or end, the next cycle's too.
    double toBoundary = cycle;
    bool blinking = false;
    for (const double centre : blinkCentres) {
        for (const double boundary : {centre - halfBlink, centre + halfBlink}) {
            // A boundary at or before t wraps into the next cycle. For example, t 0.9 and boundary
            // 0.285 give 0.385 of a cycle, about 2118 ms.
            const double ahead = boundary > t ? boundary - t : boundary + 1 - t;
            toBoundary = std::min(toBoundary, ahead * cycle);
        }
        blinking = blinking || std::abs(t - centre) < halfBlink;
    }
    int step = blinkTickMs;
    if (!blinking) {
        // Tried from the slowest down, each a fifth shorter: a 58 px mark needs about
        // 130 ms where it sways fastest and 400 ms where it turns.
        const MarkMotion from = motion(t, size);
        const auto movesHalfAPixel = [&](int ms) {
            const MarkMotion to = motion(t + ms / cycle, size);
            return std::abs(to.bob - from.bob) >= 0.5 ||
                   size * std::abs(to.tilt - from.tilt) >= 0.5;
        };
        step = slowestTickMs;
        while (step > blinkTickMs && movesHalfAPixel(step)) {
            // Integer steps from 500 run 400, 320, 256, 204, 163, 130, 104, 83 and so on. The last
            // one tried may fall just under blinkTickMs.
            step = step * 4 / 5;
        }
    }
    // The step is capped so it never crosses a blink boundary, and it is never less than 1 ms.
    return std::max(1, std::min(step, int(std::ceil(toBoundary))));
}

} // namespace dovrel
