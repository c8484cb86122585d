#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::relay {

/// Limits that apply to one room.
struct RoomLimits {
    std::size_t maxClips = 50;
    std::uint64_t maxBytes = 128ull << 20;
    std::size_t maxConnections = 32;
};

/// Limits that apply to one connection.
struct ConnectionLimits {
    std::uint64_t maxFrameBytes = 64ull << 20;
    double messageRate = 50;    ///< messages per second, sustained
    double messageBurst = 200;  ///< messages allowed at once
    double byteRate = 16 << 20; ///< bytes per second, sustained
    double byteBurst = 128 << 20;
    std::uint64_t maxQueuedBytes = 128ull << 20; ///< outgoing bytes waiting for a slow receiver
    unsigned maxBadFrames = 16;
    std::chrono::milliseconds pingInterval{30'000};
    std::chrono::milliseconds pongTimeout{60'000};
};

struct Options {
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 8787;
    std::string store = "memory"; ///< "memory" or "sqlite:PATH"
    std::chrono::seconds historyTtl{30 * 24 * 3600};
    std::string publicDir;
    /// The web client served at /app/; the packaged location unless given.
    std::string webDir;
    bool webDirGiven = false;
    std::string tlsCert;
    std::string tlsKey;
    unsigned threads = 0; ///< 0: one per core
    std::size_t maxConnections = 100'000;
    RoomLimits room;
    ConnectionLimits connection;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Reads the command line (without the program name). Throws UsageError with a
/// message naming the flag at fault.
[[nodiscard]] Options parseOptions(const std::vector<std::string> &args);

[[nodiscard]] std::string usageText();

/// "64MiB", "512KiB", "1GiB", "1000" (bytes). Nothing for anything else.
[[nodiscard]] std::optional<std::uint64_t> parseSize(std::string_view text);

/// "30d", "12h", "5m", "30s", "250ms"; a bare number is seconds. Nothing for anything else.
[[nodiscard]] std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

} // namespace dovrel::relay
