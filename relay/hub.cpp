#include "relay/hub.h"

#include "relay/log.h"

#include <algorithm>

namespace dovrel::relay {

namespace {

SharedMessage share(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

} // namespace

Hub::Hub(Store &store, RoomLimits limits, GlobalLimits global, Metrics &metrics, Clock clock)
    : _store(&store)
    , _limits(limits)
    , _global(global)
    , _metrics(metrics)
    , _clock(std::move(clock)) {
    _metrics.storedBytes.store(static_cast<std::int64_t>(_store->totalBytes()));
}

Hub::Hub(SharedRooms &shared, RoomLimits limits, GlobalLimits global, Metrics &metrics, Clock clock)
    : _shared(&shared)
    , _limits(limits)
    , _global(global)
    , _metrics(metrics)
    , _clock(std::move(clock)) {
    _shared->start(*this);
}

Hub::~Hub() {
    if (_shared) {
        _shared->stop(); // its thread calls into this hub
    }
}

SharedHistory Hub::historyMessage(Room &room) {
    if (!room._history) {
        room._history = encodeHistory(_store->history(room.id));
    }
    return room._history;
}

SharedMessage Hub::historyFor(const SharedHistory &history, const std::vector<std::string> &held) {
    std::size_t referenced = 0;
    auto message = dovrel::relay::historyFor(history, held, referenced);
    _metrics.clipsByReference.fetch_add(referenced, std::memory_order_relaxed);
    return message;
}

void Hub::remember(const std::string &roomId, const std::vector<std::string> &hashes) {
    if (hashes.empty()) {
        return;
    }
    const Micros now = _clock();
    const std::lock_guard lock(_tombstonesMutex);
    auto &removed = _tombstones[roomId];
    for (const auto &hash : hashes) {
        removed.push_back({hash, now});
    }
    while (removed.size() > _limits.maxTombstones) {
        removed.pop_front();
    }
}

bool Hub::wasRemoved(const std::string &roomId, const std::string &hash) {
    const Micros oldest =
        _clock() -
        std::chrono::duration_cast<std::chrono::microseconds>(_limits.tombstoneTtl).count();
    const std::lock_guard lock(_tombstonesMutex);
    const auto it = _tombstones.find(roomId);
    if (it == _tombstones.end()) {
        return false;
    }
    return std::any_of(it->second.begin(), it->second.end(), [&](const Tombstone &tombstone) {
        return tombstone.removedAt >= oldest && tombstone.hash == hash;
    });
}

bool Hub::mayCreateRoom(const std::string &address) {
    constexpr Micros minute = 60'000'000;
    const Micros now = _clock();
    const std::lock_guard lock(_newRoomsMutex);
    if (_newRooms.size() >= 65'536) {
        // Forget addresses whose minute is over, so that the table stays small.
        std::erase_if(_newRooms,
                      [&](const auto &entry) { return now - entry.second.windowStart >= minute; });
    }
    auto &entry = _newRooms[address];
    if (now - entry.windowStart >= minute) {
        entry = {now, 0};
    }
    if (entry.count + 1 > _global.newRoomsPerMinute) {
        return false;
    }
    entry.count += 1;
    return true;
}

void Hub::broadcast(Room &room, const SharedMessage &message) {
    for (const auto &member : room._members) {
        member->deliver(message);
    }
}

Hub::JoinResult Hub::join(const std::string &token, const std::shared_ptr<Member> &member,
                          const std::string &address, const std::vector<std::string> &held) {
    if (!storeAvailable()) {
        return {nullptr, JoinRefusal::StoreUnavailable};
    }
    const std::string id = roomIdOf(token);
    std::shared_ptr<Room> room;
    {
        const std::lock_guard roomsLock(_roomsMutex);
        auto &slot = _rooms[id];
        if (!slot) {
            if (_rooms.size() > _global.maxRooms) {
                _rooms.erase(id);
                logLine("the relay holds its limit of " + std::to_string(_global.maxRooms) +
                        " rooms; a join of another was refused");
                return {nullptr, JoinRefusal::TooManyRooms};
            }
            slot = std::make_shared<Room>(id);
            _metrics.rooms.store(static_cast<std::int64_t>(_rooms.size()));
        }
        room = slot;
        ++room->_joining;
    }
    JoinResult result;
    try {
        if (_shared) {
            // Subscribed before the history is read: every change after the read is heard.
            const std::lock_guard subscribing(room->_subscribeMutex);
            if (!room->_subscribed) {
                _shared->subscribe(room->id);
                room->_subscribed = true;
            }
        }
        const std::lock_guard lock(room->_mutex);
        if (room->_members.size() >= _limits.maxConnections) {
            logLine("room " + roomTag(id) + " is full (" + std::to_string(_limits.maxConnections) +
                    " connections); a join was refused");
            result.refusal = JoinRefusal::RoomFull;
        } else if (_shared) {
            if (joinShared(*room, member, result, address, held)) {
                result.room = room;
            }
        } else {
            bool created = false;
            if (!room->_lastTimestamp) {
                const auto last = _store->lastTimestamp(id);
                created = !last && room->_members.empty();
                room->_lastTimestamp = last.value_or(0);
            }
            if (created && !mayCreateRoom(address)) {
                // Not remembered as loaded: the next join decides afresh.
                room->_lastTimestamp.reset();
                logLine("an address created more than " +
                        std::to_string(static_cast<long>(_global.newRoomsPerMinute)) +
                        " rooms in a minute; a join of a new room was refused");
                result.refusal = JoinRefusal::TooManyNewRooms;
            } else {
                // The history goes out before the member can receive any broadcast.
                member->deliver(historyFor(historyMessage(*room), held));
                room->_members.push_back(member);
                result.room = room;
            }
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
    if (!result.room) {
        forgetIfUnused(room);
    }
    return result;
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
        if (room->_subscribed) {
            _shared->unsubscribe(room->id);
        }
    }
}

void Hub::leave(const std::shared_ptr<Room> &room, const Member *member) {
    bool empty = false;
    {
        const std::lock_guard lock(room->_mutex);
        std::erase_if(room->_members, [&](const auto &m) { return m.get() == member; });
        std::erase_if(room->_skips, [&](const Room::Skip &skip) { return skip.member == member; });
        std::erase_if(room->_followUps,
                      [&](const Room::FollowUp &f) { return f.member.get() == member; });
        empty = room->_members.empty();
    }
    if (empty) {
        forgetIfUnused(room);
    }
}

void Hub::refuseOverBudget(const Room &room, Member &sender, const std::string &hash,
                           std::size_t size) {
    // Once a second at most: a full relay must not also fill its log.
    const std::int64_t second = _clock() / 1'000'000;
    if (_budgetLoggedAt.exchange(second) != second) {
        logLine("the relay holds its limit of " + std::to_string(_global.maxStoredBytes) +
                " stored bytes; a clip of " + std::to_string(size) + " bytes in room " +
                roomTag(room.id) + " was refused");
    }
    reject(sender, hash);
}

void Hub::reject(Member &sender, const std::string &hash) {
    _metrics.rejects.fetch_add(1, std::memory_order_relaxed);
    sender.deliver(share(encodeHashMessage("reject", hash)));
}

void Hub::onClip(Room &room, Member &sender, const ClipMessage &clip) {
    if (_shared) {
        onClipShared(room, sender, clip);
        return;
    }
    const std::lock_guard lock(room._mutex);
    // A resend is a client retrying after a lost connection: a clip stored meanwhile
    // is acknowledged, and one removed meanwhile must not come back.
    if (clip.resend &&
        (_store->contains(room.id, clip.hash()) || wasRemoved(room.id, clip.hash()))) {
        sender.deliver(share(encodeHashMessage("ack", clip.hash())));
        return;
    }
    // Stamps only grow within a room, even when the wall clock steps back.
    if (!room._lastTimestamp) {
        room._lastTimestamp = _store->lastTimestamp(room.id).value_or(0);
    }
    const Micros stamp = std::max(_clock(), *room._lastTimestamp + 1);
    StoredClip stored{clip.hash(), stamp, share(encodeStoredClip(clip, stamp))};
    if (stored.body->size() > _limits.maxBytes) {
        reject(sender, clip.hash());
        return;
    }
    // Past the relay-wide budget no room grows, but a room may still cycle through what
    // it already holds: new rooms are refused, the rooms in use keep working.
    RoomLimits limits = _limits;
    const std::uint64_t total = _store->totalBytes();
    if (total + stored.body->size() > _global.maxStoredBytes) {
        const std::uint64_t free = _global.maxStoredBytes - std::min(total, _global.maxStoredBytes);
        limits.maxBytes = std::min(limits.maxBytes, _store->roomBytes(room.id) + free);
        if (stored.body->size() > limits.maxBytes) {
            refuseOverBudget(room, sender, clip.hash(), stored.body->size());
            return;
        }
    }
    _store->put(room.id, stored, limits);
    _metrics.storedBytes.store(static_cast<std::int64_t>(_store->totalBytes()));
    room._lastTimestamp = stamp;
    room._history.reset();
    _metrics.clipsAccepted.fetch_add(1, std::memory_order_relaxed);
    broadcast(room, share(encodeClipBroadcast(*stored.body)));
}

void Hub::onDelete(Room &room, Member &sender, const DeleteMessage &message) {
    if (_shared) {
        onDeleteShared(room, sender, message);
        return;
    }
    const std::lock_guard lock(room._mutex);
    const auto result = _store->remove(room.id, message.hashes, message.before);
    _metrics.storedBytes.store(static_cast<std::int64_t>(_store->totalBytes()));
    if (!result.removed.empty()) {
        room._history.reset();
        remember(room.id, result.removed);
        broadcast(room, share(encodeDeleted(result.removed)));
    }
    if (result.keptNewer) {
        // The requester's client has already dropped the clip from its list; a copy
        // made after the user's view survives, so show it the room as it is.
        sender.deliver(fullHistory(historyMessage(room)));
    }
}

void Hub::onClear(Room &room, const ClearMessage &message) {
    if (_shared) {
        onClearShared(room, message);
        return;
    }
    const std::lock_guard lock(room._mutex);
    std::vector<std::string> removed;
    for (const auto &clip : _store->history(room.id)) {
        if (clip.timestamp <= message.before) {
            removed.push_back(clip.hash);
        }
    }
    const auto result = _store->clear(room.id, message.before);
    _metrics.storedBytes.store(static_cast<std::int64_t>(_store->totalBytes()));
    room._history.reset();
    remember(room.id, removed);
    broadcast(room, share(encodeCleared()));
    if (result.remaining > 0) {
        broadcast(room, fullHistory(historyMessage(room)));
    }
}

std::size_t Hub::expire(Micros cutoff) {
    if (_shared) {
        // The shared store drops a room's old clips as it changes, and idle rooms here.
        _metrics.storedBytes.store(static_cast<std::int64_t>(_shared->sweepIdleRooms()));
        return 0;
    }
    const auto removed = _store->expire(cutoff);
    _metrics.storedBytes.store(static_cast<std::int64_t>(_store->totalBytes()));
    std::vector<std::shared_ptr<Room>> rooms;
    {
        const std::lock_guard roomsLock(_roomsMutex);
        rooms.reserve(_rooms.size());
        for (const auto &[id, room] : _rooms) {
            rooms.push_back(room);
        }
    }
    if (removed > 0) {
        for (const auto &room : rooms) {
            const std::lock_guard lock(room->_mutex);
            room->_history.reset();
        }
    }
    const Micros oldest =
        _clock() -
        std::chrono::duration_cast<std::chrono::microseconds>(_limits.tombstoneTtl).count();
    const std::lock_guard lock(_tombstonesMutex);
    for (auto it = _tombstones.begin(); it != _tombstones.end();) {
        auto &list = it->second;
        while (!list.empty() && list.front().removedAt < oldest) {
            list.pop_front();
        }
        it = list.empty() ? _tombstones.erase(it) : std::next(it);
    }
    return removed;
}

std::size_t Hub::roomCount() {
    const std::lock_guard lock(_roomsMutex);
    return _rooms.size();
}

// -- with a shared store -------------------------------------------------------------

namespace {

SharedHistory historyOf(const SharedRooms::Snapshot &snapshot) {
    return encodeHistory(snapshot.clips);
}

} // namespace

bool Hub::joinShared(Room &room, const std::shared_ptr<Member> &member, JoinResult &result,
                     const std::string &address, const std::vector<std::string> &held) {
    SharedHistory history;
    std::uint64_t upTo = room._seq;
    if (room._history && !room._members.empty()) {
        history = room._history;
    } else {
        const auto snapshot = _shared->snapshot(room.id);
        const bool created = snapshot.seq == 0 && room._members.empty();
        if (created && !mayCreateRoom(address)) {
            logLine("an address created more than " +
                    std::to_string(static_cast<long>(_global.newRoomsPerMinute)) +
                    " rooms in a minute; a join of a new room was refused");
            result.refusal = JoinRefusal::TooManyNewRooms;
            return false;
        }
        history = historyOf(snapshot);
        upTo = snapshot.seq;
        if (room._members.empty()) {
            room._seq = std::max(room._seq, upTo);
            room._skips.clear();
        }
        if (upTo == room._seq) {
            room._history = history;
        }
    }
    member->deliver(historyFor(history, held));
    if (upTo > room._seq) {
        // Events up to `upTo` are on their way to the others; this member has them.
        room._skips.push_back({member.get(), upTo});
    }
    room._members.push_back(member);
    return true;
}

void Hub::onClipShared(Room &room, Member &sender, const ClipMessage &clip) {
    std::string stem = encodeClipStem(clip);
    if (stem.size() + clipStemSuffixBytes > _limits.maxBytes) {
        reject(sender, clip.hash());
        return;
    }
    // The room's lock is not held: the store orders the room's changes, and the
    // broadcast, the sender's included, comes back as the store's event.
    const auto appended = _shared->append(room.id, clip.hash(), stem, clip.resend);
    switch (appended.outcome) {
    case SharedRooms::Appended::Outcome::Known:
        // A resend of a clip stored or removed meanwhile.
        sender.deliver(share(encodeHashMessage("ack", clip.hash())));
        return;
    case SharedRooms::Appended::Outcome::OverBudget:
        refuseOverBudget(room, sender, clip.hash(), stem.size() + clipStemSuffixBytes);
        return;
    case SharedRooms::Appended::Outcome::Stored:
        break;
    }
    _metrics.storedBytes.store(static_cast<std::int64_t>(appended.storedBytes));
    _metrics.clipsAccepted.fetch_add(1, std::memory_order_relaxed);
}

void Hub::onDeleteShared(Room &room, Member &sender, const DeleteMessage &message) {
    const auto removed = _shared->remove(room.id, message.hashes, message.before);
    if (removed.seq != 0) {
        _metrics.storedBytes.store(static_cast<std::int64_t>(removed.storedBytes));
    }
    if (!removed.keptNewer) {
        return;
    }
    // The requester is shown the room as it is, after the "deleted" it is owed.
    const std::lock_guard lock(room._mutex);
    const auto it = std::find_if(room._members.begin(), room._members.end(),
                                 [&](const auto &member) { return member.get() == &sender; });
    if (it == room._members.end()) {
        return;
    }
    if (removed.seq == 0 || room._seq >= removed.seq) {
        resend(room, *it);
    } else {
        room._followUps.push_back({*it, removed.seq});
    }
}

void Hub::onClearShared(Room &room, const ClearMessage &message) {
    const auto cleared = _shared->clear(room.id, message.before);
    _metrics.storedBytes.store(static_cast<std::int64_t>(cleared.storedBytes));
}

void Hub::deliverEvent(Room &room, std::uint64_t seq, const SharedMessage &message) {
    for (const auto &member : room._members) {
        const auto skip =
            std::find_if(room._skips.begin(), room._skips.end(),
                         [&](const Room::Skip &entry) { return entry.member == member.get(); });
        if (skip == room._skips.end() || seq > skip->upTo) {
            member->deliver(message);
        }
    }
}

void Hub::resend(Room &room, const std::shared_ptr<Member> &member) {
    const auto snapshot = _shared->snapshot(room.id);
    const auto history = historyOf(snapshot);
    if (member) {
        member->deliver(fullHistory(history));
        std::erase_if(room._skips,
                      [&](const Room::Skip &entry) { return entry.member == member.get(); });
        if (snapshot.seq > room._seq) {
            room._skips.push_back({member.get(), snapshot.seq});
        }
        return;
    }
    broadcast(room, fullHistory(history));
    room._seq = std::max(room._seq, snapshot.seq);
    room._skips.clear();
    if (snapshot.seq == room._seq) {
        room._history = history;
    }
}

void Hub::onEvent(const RoomEvent &event) {
    std::shared_ptr<Room> room;
    {
        const std::lock_guard roomsLock(_roomsMutex);
        const auto it = _rooms.find(event.room);
        if (it == _rooms.end()) {
            return;
        }
        room = it->second;
    }
    const std::lock_guard lock(room->_mutex);
    if (!room->_subscribed || event.seq <= room->_seq) {
        return; // every member's history holds it
    }
    room->_seq = event.seq;
    room->_history.reset();
    try {
        switch (event.kind) {
        case RoomEvent::Kind::Clip:
            if (event.clip.body) {
                deliverEvent(*room, event.seq, share(encodeClipBroadcast(*event.clip.body)));
            }
            break;
        case RoomEvent::Kind::Deleted:
            deliverEvent(*room, event.seq, share(encodeDeleted(event.hashes)));
            break;
        case RoomEvent::Kind::Cleared:
            deliverEvent(*room, event.seq, share(encodeCleared()));
            if (event.remaining > 0) {
                resend(*room, nullptr);
            }
            break;
        }
        std::vector<Room::FollowUp> due;
        std::erase_if(room->_followUps, [&](Room::FollowUp &followUp) {
            if (followUp.after > room->_seq) {
                return false;
            }
            due.push_back(std::move(followUp));
            return true;
        });
        for (const auto &followUp : due) {
            resend(*room, followUp.member);
        }
    } catch (const StoreError &error) {
        // The members would miss what they are owed: they rejoin and read it afresh.
        _metrics.storeErrors.fetch_add(1, std::memory_order_relaxed);
        logLine(std::string("store error while sending a change: ") + error.what());
        for (const auto &member : room->_members) {
            member->closeForRetry();
        }
    }
    std::erase_if(room->_skips, [&](const Room::Skip &entry) { return entry.upTo <= room->_seq; });
}

void Hub::onUnavailable() {
    std::vector<std::shared_ptr<Room>> rooms;
    {
        const std::lock_guard roomsLock(_roomsMutex);
        for (const auto &[id, room] : _rooms) {
            rooms.push_back(room);
        }
    }
    if (!rooms.empty()) {
        logLine("the store is unreachable: closing " + std::to_string(rooms.size()) +
                " rooms' connections; clients reconnect and send again");
    }
    for (const auto &room : rooms) {
        const std::lock_guard lock(room->_mutex);
        room->_history.reset();
        for (const auto &member : room->_members) {
            member->closeForRetry();
        }
    }
}

} // namespace dovrel::relay
