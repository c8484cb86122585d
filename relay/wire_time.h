#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::relay {

/// Microseconds since the Unix epoch, UTC. Every instant the relay stores or compares.
using Micros = std::int64_t;

/// "2026-01-02T03:04:05.123456Z": always six fraction digits, so clients that read
/// microseconds get them and texts of one room sort like their instants.
[[nodiscard]] std::string formatTimestamp(Micros value);

/// Reads an ISO-8601 UTC date-time with whole seconds or a fraction of 1 to 9 digits
/// (beyond microseconds truncated) and "Z" or a numeric offset. Nothing for anything else.
[[nodiscard]] std::optional<Micros> parseTimestamp(std::string_view text);

/// The wall clock, in the relay's resolution.
[[nodiscard]] Micros systemNow();

} // namespace dovrel::relay
