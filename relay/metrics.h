#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace dovrel::relay {

/// Process-wide counters, rendered as Prometheus text by /metrics.
struct Metrics {
    using Counter = std::atomic<std::uint64_t>;

    std::atomic<std::int64_t> connections{0}; ///< open WebSocket connections
    std::atomic<std::int64_t> rooms{0};       ///< rooms with at least one member
    std::atomic<std::int64_t> storedBytes{0}; ///< clip bytes kept over every room
    Counter messagesIn{0};
    Counter messagesOut{0};
    Counter bytesIn{0};
    Counter bytesOut{0};
    Counter clipsAccepted{0};
    Counter clipsByReference{0}; ///< history clips a joining device held: sent as references
    Counter rejects{0};
    Counter badFrames{0};
    Counter rateLimited{0};
    Counter pingsSent{0};
    Counter httpRequests{0};
    Counter storeErrors{0};
    // Connections ended by the relay, by reason.
    Counter dropsSlowReceiver{0};
    Counter dropsPongTimeout{0};
    Counter dropsBadFrames{0};
    Counter dropsJoinRefused{0};
    Counter dropsRoomFull{0};
    Counter dropsOversized{0};
    Counter dropsServerFull{0};
    Counter dropsStoreError{0};
    Counter dropsWriteStalled{0};
    Counter dropsRelayFull{0};    ///< joins refused by the relay-wide room limits
    Counter dropsAddressLimit{0}; ///< sockets refused: too many from one address
    Counter dropsOrigin{0};       ///< WebSocket handshakes from a web origin not allowed

    // Only with a shared store (Redis); -1 until measured.
    std::atomic<std::int64_t> redisUp{-1};
    std::atomic<std::int64_t> redisRoundTripMicros{-1}; ///< the latest command or ping
    std::atomic<std::int64_t> pubsubLagMicros{-1};      ///< change made in Redis -> event here

    [[nodiscard]] std::string render() const;
};

} // namespace dovrel::relay
