#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>
#include <chrono>
#include <compare>
#include <functional>
#include <optional>

namespace dovrel {

/// An instant with microsecond resolution. The relay stamps clips in microseconds and
/// QDateTime keeps only milliseconds, so clip times are held as microseconds since the
/// Unix epoch (UTC) and turned into a local QDateTime only for display.
class Timestamp {
public:
    constexpr Timestamp() = default;
    static constexpr Timestamp fromMicros(qint64 microsSinceEpoch) {
        Timestamp t;
        t._micros = microsSinceEpoch;
        return t;
    }
    static Timestamp fromDateTime(const QDateTime &dateTime);
    /// The system's current time.
    static Timestamp now();

    /// Parses an ISO-8601 date-time such as "2026-01-02T03:04:05.123456Z". Fractional
    /// seconds of any length are read to the microsecond; "Z" or a "+hh:mm" offset gives
    /// the zone, and a text without a zone is local time. Nothing else is accepted.
    [[nodiscard]] static std::optional<Timestamp> parseIso(QStringView text);

    /// UTC in extended form with three digits of milliseconds, three more digits of
    /// microseconds only when these are not zero, and "Z".
    [[nodiscard]] QString toIso() const;
    QDateTime toLocalDateTime() const;

    constexpr qint64 micros() const { return _micros; }

    friend constexpr auto operator<=>(Timestamp, Timestamp) = default;

    constexpr Timestamp operator+(std::chrono::microseconds d) const {
        return fromMicros(_micros + d.count());
    }
    constexpr Timestamp operator-(std::chrono::microseconds d) const {
        return fromMicros(_micros - d.count());
    }
    constexpr std::chrono::microseconds operator-(Timestamp other) const {
        return std::chrono::microseconds(_micros - other._micros);
    }

private:
    qint64 _micros = 0;
};

inline size_t qHash(Timestamp t, size_t seed = 0) noexcept {
    return ::qHash(t.micros(), seed);
}

/// The time source every time-dependent rule takes, so tests can drive it.
using Clock = std::function<Timestamp()>;

} // namespace dovrel
