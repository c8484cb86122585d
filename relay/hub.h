#pragma once

#include "relay/metrics.h"
#include "relay/options.h"
#include "relay/protocol.h"
#include "relay/store.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dovrel::relay {

/// An encoded message, built once and shared by every receiver.
using SharedMessage = std::shared_ptr<const std::string>;

/// One connection as the hub sees it. `deliver` must not block: it queues the
/// message for the connection's own thread and returns.
class Member {
public:
    virtual ~Member() = default;
    virtual void deliver(SharedMessage message) = 0;
};

/// A room with at least one member.
class Room {
public:
    explicit Room(std::string id)
        : id(std::move(id)) {}
    const std::string id;

private:
    friend class Hub;
    std::mutex _mutex; // orders the room's store changes and broadcasts
    std::vector<std::shared_ptr<Member>> _members;
    std::optional<Micros> _lastTimestamp; // loaded from the store on first use
    int _joining = 0;                     // joins in progress; guarded by the hub's map lock
};

/// The protocol's room logic, independent of the transport. A message is handled by
/// changing the store and delivering the answers under the room's lock, so every
/// member sees the room's events in the same order.
class Hub {
public:
    using Clock = std::function<Micros()>;

    Hub(Store &store, RoomLimits limits, Metrics &metrics, Clock clock = systemNow);

    /// Adds the member to the room of `token` and delivers the room's history to it.
    /// Nothing when the room is full.
    [[nodiscard]] std::shared_ptr<Room> join(const std::string &token,
                                             const std::shared_ptr<Member> &member);
    void leave(const std::shared_ptr<Room> &room, const Member *member);

    /// Throws StoreError when the store fails; nothing has been acknowledged then.
    void onClip(Room &room, Member &sender, const ClipMessage &clip);
    void onDelete(Room &room, Member &sender, const DeleteMessage &message);
    void onClear(Room &room, const ClearMessage &message);
    void reject(Member &sender, const std::string &hash);

    /// Drops clips older than `cutoff` from every room.
    std::size_t expire(Micros cutoff);

    [[nodiscard]] std::size_t roomCount();

private:
    Store &_store;
    RoomLimits _limits;
    Metrics &_metrics;
    Clock _clock;
    // Guards _rooms and Room::_joining. Never held while waiting for the store, so a
    // large history read for one room does not hold up the others.
    std::mutex _roomsMutex;
    std::unordered_map<std::string, std::shared_ptr<Room>> _rooms;

    SharedMessage historyMessage(const std::string &roomId);
    void forgetIfUnused(const std::shared_ptr<Room> &room);
    void broadcast(Room &room, const SharedMessage &message);
};

} // namespace dovrel::relay
