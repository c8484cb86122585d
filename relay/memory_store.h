#pragma once

#include "relay/store.h"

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

private:
    struct Room {
        std::vector<StoredClip> clips; // oldest first; at most a room's clip limit
        std::uint64_t bytes = 0;
    };

    std::mutex _mutex; // held for every whole operation
    std::unordered_map<std::string, Room> _rooms;

    Room *find(const std::string &room);
    void dropIfEmpty(const std::string &room);
    ClearResult clearLocked(const std::string &room, Micros before);
};

} // namespace dovrel::relay
