#pragma once

#include "relay/store.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace dovrel::relay {

/// Keeps every room in memory; a restart forgets them.
class MemoryStore final : public Store {
public:
    std::vector<StoredClip> history(const std::string &room) override;
    std::optional<Micros> lastTimestamp(const std::string &room) override;
    bool contains(const std::string &room, const std::string &hash) override;
    std::size_t put(const std::string &room, const StoredClip &clip,
                    const RoomLimits &limits) override;
    DeleteResult remove(const std::string &room, const std::vector<std::string> &hashes,
                        Micros before) override;
    ClearResult clear(const std::string &room, Micros before) override;
    std::size_t expire(Micros cutoff) override;
    std::uint64_t roomBytes(const std::string &room) override;
    std::uint64_t totalBytes() override;

private:
    /// A clip and its hash as a number: finding a clip by hash compares numbers
    /// first, not 44-character strings, on every clip a room receives.
    struct Kept {
        std::size_t key;
        StoredClip clip;
    };
    struct Room {
        // Oldest first; at most a room's clip limit. A full room drops its oldest clip
        // on every new one, which a deque does without moving the others.
        std::deque<Kept> clips;
        std::uint64_t bytes = 0;

        std::deque<Kept>::iterator findClip(const std::string &hash);
    };

    std::mutex _mutex; // held for every whole operation
    std::unordered_map<std::string, Room> _rooms;
    std::uint64_t _totalBytes = 0;

    Room *find(const std::string &room);
    void dropIfEmpty(const std::string &room);
    ClearResult clearLocked(const std::string &room, Micros before);
};

} // namespace dovrel::relay
