/*
 * Converts instants between Micros and ISO-8601 text and reads the wall clock. Formatting splits a
 * value with floor division, so instants before the epoch still give a fraction and time of day in
 * range. Parsing checks fixed character positions, then reads an optional fraction and a required
 * "Z" or numeric offset, and converts the result to UTC.
 */
#include "relay/wire_time.h"

#include <chrono>
#include <cstdio>

namespace dovrel::relay {

namespace {

constexpr Micros microsPerSecond = 1'000'000;

// Rounds toward negative infinity rather than zero: floorDiv(-1, 1'000'000) is -1, not 0, so the
// remainder left for the caller is never negative.
Micros floorDiv(Micros a, Micros b) {
    Micros q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// Reads exactly `count` ASCII digits starting at `pos`; `out` is left untouched when they run past
// the end or a non-digit appears.
bool readDigits(std::string_view text, std::size_t pos, std::size_t count, int &out) {
    if (pos + count > text.size()) {
        return false;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

} // namespace

std::string formatTimestamp(Micros value) {
    using namespace std::chrono;
    // Example: value -1 gives seconds -1 and fraction 999999, then days -1 and secondOfDay 86399,
    // printed as 1969-12-31T23:59:59.999999Z.
    const Micros seconds = floorDiv(value, microsPerSecond);
    const Micros fraction = value - seconds * microsPerSecond;
    const Micros days = floorDiv(seconds, 86'400);
    const Micros secondOfDay = seconds - days * 86'400;
    const year_month_day date{sys_days{std::chrono::days{days}}};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long long>(secondOfDay / 3600),
                  static_cast<long long>(secondOfDay / 60 % 60),
                  static_cast<long long>(secondOfDay % 60), static_cast<long long>(fraction));
    return text;
}

std::optional<Micros> parseTimestamp(std::string_view text) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The shortest accepted text, "YYYY-MM-DDTHH:MM:SSZ", is 20 characters, so this length check
    // makes every fixed index read here valid.
    if (text.size() < 20 || !readDigits(text, 0, 4, y) || text[4] != '-' ||
        !readDigits(text, 5, 2, mo) || text[7] != '-' || !readDigits(text, 8, 2, d) ||
        (text[10] != 'T' && text[10] != 't') || !readDigits(text, 11, 2, h) || text[13] != ':' ||
        !readDigits(text, 14, 2, mi) || text[16] != ':' || !readDigits(text, 17, 2, s)) {
        return std::nullopt;
    }
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    // date.ok() rejects dates such as February 30; a seconds value of 60 is refused as well.
    if (!date.ok() || h > 23 || mi > 59 || s > 59) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    Micros fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t start = pos;
        // The first fraction digit is worth 100000 µs, so ".5" gives 500000. After six digits the
        // scale reaches 0, so digits seven to nine are accepted but add nothing.
        Micros scale = 100'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            fraction += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start || pos - start > 9) {
            return std::nullopt;
        }
    }
    Micros offsetSeconds = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        int oh = 0, om = 0;
        // Accepts both "+05:30" and "+0530"; minutesAt skips the colon when there is one.
        const bool colon = pos + 3 < text.size() && text[pos + 3] == ':';
        const std::size_t minutesAt = pos + (colon ? 4 : 3);
        if (!readDigits(text, pos + 1, 2, oh) || !readDigits(text, minutesAt, 2, om) || oh > 23 ||
            om > 59) {
            return std::nullopt;
        }
        // The offset is subtracted below, so "10:00:00+01:00" becomes 09:00:00 UTC.
        offsetSeconds = (oh * 3600 + om * 60) * (text[pos] == '+' ? 1 : -1);
        pos = minutesAt + 2;
    } else {
        return std::nullopt;
    }
    // Anything after the zone designator makes the whole text invalid.
    if (pos != text.size()) {
        return std::nullopt;
    }
    const Micros days = sys_days{date}.time_since_epoch().count();
    const Micros seconds = days * 86'400 + h * 3600 + mi * 60 + s - offsetSeconds;
    return seconds * microsPerSecond + fraction;
}

Micros systemNow() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace dovrel::relay
