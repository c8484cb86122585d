#pragma once

#include "relay/options.h"
#include "relay/wire_time.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace dovrel::relay {

/// One clip of a room's history. `body` is the encoded clip object (members and
/// timestamp); it is shared, never copied, between the store and the messages built
/// from it.
struct StoredClip {
    std::string hash;
    Micros timestamp = 0;
    std::shared_ptr<const std::string> body;
};

struct DeleteResult {
    std::vector<std::string> removed; ///< listed hashes that were removed
    bool keptNewer = false;           ///< a listed hash survived because it is newer than "before"
};

struct ClearResult {
    std::size_t removed = 0;
    std::size_t remaining = 0;
};

struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The rooms' histories, keyed by room id. Safe to call from any thread; the hub
/// holds a room's lock around each operation so that stores and broadcasts of one
/// room happen in one order. Failures throw StoreError.
class Store {
public:
    virtual ~Store() = default;

    /// The room's clips, oldest first.
    [[nodiscard]] virtual std::vector<StoredClip> history(const std::string &room) = 0;
    /// The newest timestamp stored for the room, or nothing for an empty room.
    [[nodiscard]] virtual std::optional<Micros> lastTimestamp(const std::string &room) = 0;
    [[nodiscard]] virtual bool contains(const std::string &room, const std::string &hash) = 0;
    /// Adds the clip at the end (a clip with the same hash is replaced), then evicts the
    /// oldest clips until the room is within its limits. The new clip itself is kept.
    /// Returns how many clips were evicted.
    virtual std::size_t put(const std::string &room, const StoredClip &clip,
                            const RoomLimits &limits) = 0;
    /// Removes the listed clips whose timestamp is not after `before`.
    virtual DeleteResult remove(const std::string &room, const std::vector<std::string> &hashes,
                                Micros before) = 0;
    /// Removes every clip whose timestamp is not after `before`.
    virtual ClearResult clear(const std::string &room, Micros before) = 0;
    /// Removes every clip of every room stamped before `cutoff`; returns how many.
    virtual std::size_t expire(Micros cutoff) = 0;
    /// Bytes of clip bodies held for the room.
    [[nodiscard]] virtual std::uint64_t roomBytes(const std::string &room) = 0;
    /// Bytes of clip bodies held over every room; kept as a running total, so cheap.
    [[nodiscard]] virtual std::uint64_t totalBytes() = 0;
};

/// "memory" or "sqlite:PATH".
[[nodiscard]] std::unique_ptr<Store> openStore(const std::string &spec);

} // namespace dovrel::relay
