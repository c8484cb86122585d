#include "relay/hub.h"

#include "relay/log.h"

#include <algorithm>

namespace dovrel::relay {

namespace {

SharedMessage share(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

} // namespace

Hub::Hub(Store &store, RoomLimits limits, Metrics &metrics, Clock clock)
    : _store(store)
    , _limits(limits)
    , _metrics(metrics)
    , _clock(std::move(clock)) {}

SharedMessage Hub::historyMessage(const std::string &roomId) {
    const auto clips = _store.history(roomId);
    std::vector<std::string_view> bodies;
    bodies.reserve(clips.size());
    for (const auto &clip : clips) {
        bodies.emplace_back(*clip.body);
    }
    return share(encodeHistory(bodies));
}

void Hub::broadcast(Room &room, const SharedMessage &message) {
    for (const auto &member : room._members) {
        member->deliver(message);
    }
}

std::shared_ptr<Room> Hub::join(const std::string &token, const std::shared_ptr<Member> &member) {
    const std::string id = roomIdOf(token);
    std::shared_ptr<Room> room;
    {
        const std::lock_guard roomsLock(_roomsMutex);
        auto &slot = _rooms[id];
        if (!slot) {
            slot = std::make_shared<Room>(id);
            _metrics.rooms.store(static_cast<std::int64_t>(_rooms.size()));
        }
        room = slot;
        ++room->_joining;
    }
    bool joined = false;
    try {
        const std::lock_guard lock(room->_mutex);
        if (room->_members.size() >= _limits.maxConnections) {
            logLine("room " + roomTag(id) + " is full (" + std::to_string(_limits.maxConnections) +
                    " connections); a join was refused");
        } else {
            if (!room->_lastTimestamp) {
                room->_lastTimestamp = _store.lastTimestamp(id).value_or(0);
            }
            // The history goes out before the member can receive any broadcast.
            member->deliver(historyMessage(id));
            room->_members.push_back(member);
            joined = true;
        }
    } catch (...) {
        {
            const std::lock_guard roomsLock(_roomsMutex);
            --room->_joining;
        }
        forgetIfUnused(room);
        throw;
    }
    {
        const std::lock_guard roomsLock(_roomsMutex);
        --room->_joining;
    }
    if (!joined) {
        forgetIfUnused(room);
        return nullptr;
    }
    return room;
}

void Hub::forgetIfUnused(const std::shared_ptr<Room> &room) {
    const std::lock_guard roomsLock(_roomsMutex);
    if (room->_joining > 0) {
        return; // the join in progress decides
    }
    // No join in progress and no members: nobody else can hold the room's lock for long.
    const std::lock_guard lock(room->_mutex);
    if (!room->_members.empty()) {
        return;
    }
    const auto it = _rooms.find(room->id);
    if (it != _rooms.end() && it->second == room) {
        _rooms.erase(it);
        _metrics.rooms.store(static_cast<std::int64_t>(_rooms.size()));
    }
}

void Hub::leave(const std::shared_ptr<Room> &room, const Member *member) {
    bool empty = false;
    {
        const std::lock_guard lock(room->_mutex);
        std::erase_if(room->_members, [&](const auto &m) { return m.get() == member; });
        empty = room->_members.empty();
    }
    if (empty) {
        forgetIfUnused(room);
    }
}

void Hub::reject(Member &sender, const std::string &hash) {
    _metrics.rejects.fetch_add(1, std::memory_order_relaxed);
    sender.deliver(share(encodeHashMessage("reject", hash)));
}

void Hub::onClip(Room &room, Member &sender, const ClipMessage &clip) {
    const std::lock_guard lock(room._mutex);
    if (clip.resend && _store.contains(room.id, clip.hash())) {
        sender.deliver(share(encodeHashMessage("ack", clip.hash())));
        return;
    }
    // Stamps only grow within a room, even when the wall clock steps back.
    if (!room._lastTimestamp) {
        room._lastTimestamp = _store.lastTimestamp(room.id).value_or(0);
    }
    const Micros stamp = std::max(_clock(), *room._lastTimestamp + 1);
    StoredClip stored{clip.hash(), stamp, share(encodeStoredClip(clip, stamp))};
    if (stored.body->size() > _limits.maxBytes) {
        reject(sender, clip.hash());
        return;
    }
    _store.put(room.id, stored, _limits);
    room._lastTimestamp = stamp;
    _metrics.clipsAccepted.fetch_add(1, std::memory_order_relaxed);
    broadcast(room, share(encodeClipBroadcast(*stored.body)));
}

void Hub::onDelete(Room &room, Member &sender, const DeleteMessage &message) {
    const std::lock_guard lock(room._mutex);
    const auto result = _store.remove(room.id, message.hashes, message.before);
    if (!result.removed.empty()) {
        broadcast(room, share(encodeDeleted(result.removed)));
    }
    if (result.keptNewer) {
        // The requester's client has already dropped the clip from its list; a copy
        // made after the user's view survives, so show it the room as it is.
        sender.deliver(historyMessage(room.id));
    }
}

void Hub::onClear(Room &room, const ClearMessage &message) {
    const std::lock_guard lock(room._mutex);
    const auto result = _store.clear(room.id, message.before);
    broadcast(room, share(encodeCleared()));
    if (result.remaining > 0) {
        broadcast(room, historyMessage(room.id));
    }
}

std::size_t Hub::expire(Micros cutoff) {
    return _store.expire(cutoff);
}

std::size_t Hub::roomCount() {
    const std::lock_guard lock(_roomsMutex);
    return _rooms.size();
}

} // namespace dovrel::relay
