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
    /// As many as the clients' history lists show: every join sends the whole room, so a
    /// clip kept beyond what anyone can see or delete would only cost every device.
    std::size_t maxClips = 25;
    std::uint64_t maxBytes = 128ull << 20;
    std::size_t maxConnections = 32;
    /// Deleted or cleared hashes remembered per room, so that a retried send of one
    /// is acknowledged instead of bringing it back.
    std::size_t maxTombstones = 1024;
    std::chrono::seconds tombstoneTtl{3600};
};

/// Limits over the whole relay, so that one client cannot use up what every room shares.
struct GlobalLimits {
    std::size_t maxRooms = 100'000;             ///< rooms with a member
    std::uint64_t maxQueuedBytes = 2ull << 30;  ///< outgoing bytes over every connection
    std::size_t maxConnectionsPerAddress = 256; ///< open sockets from one IP address
    double newRoomsPerMinute = 30;              ///< rooms one IP address may create
    /// Clip bytes kept over every room. Past it no room grows, but each may still replace
    /// its own oldest clips with new ones. Unless given: 1 GiB in memory, 16 GiB on disk.
    std::uint64_t maxStoredBytes = 1ull << 30;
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
    /// From the opening handshake to the join: a client joins at once, so a connection
    /// still waiting is holding a socket for nothing.
    std::chrono::milliseconds joinTimeout{10'000};
};

struct Options {
    std::string listenHost = "127.0.0.1";
    std::uint16_t listenPort = 8787;
    std::string store =
        "memory"; ///< "memory", "sqlite:PATH" or "redis://HOST:PORT[,HOST:PORT…][/DB]"
    std::string redisPasswordFile; ///< a file holding the Redis password, never the password
    /// Replicas that must hold a clip before it is acknowledged (WAIT); 0: none.
    unsigned redisWaitReplicas = 0;
    std::chrono::seconds historyTtl{30 * 24 * 3600};
    std::string publicDir;
    /// The web client served at /app/; the packaged location unless given.
    std::string webDir;
    bool webDirGiven = false;
    std::string tlsCert;
    std::string tlsKey;
    unsigned threads = 0; ///< 0: one per core
    std::size_t maxConnections = 100'000;
    std::vector<std::string> allowedOrigins; ///< browser origins besides the relay's own
    /// --metrics-listen: a second address serving /metrics to whoever reaches it.
    std::string metricsHost;
    std::uint16_t metricsPort = 0;
    GlobalLimits global;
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
