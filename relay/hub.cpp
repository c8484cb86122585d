/*
 * Coordinates rooms of connected members over one of two stores. A local Store is used directly
 * under each room's mutex. A SharedRooms store is reached asynchronously through fromStore, and
 * its room events come in through onEvent. Each handler (join, onClip, onDelete, onClear, expire)
 * takes the local path when `_shared` is null and the shared path otherwise. Rooms live in
 * `_rooms` under `_roomsMutex`, while a room's members, cached history, `_seq`, skips and
 * follow-ups live under its own `_mutex`; where both are held, `_roomsMutex` is taken first. With
 * a shared store, `_seq` is the last event the room's members were sent, and skips and follow-ups
 * reconcile snapshots read at other sequence numbers.
 */
#include "relay/hub.h"

#include "relay/log.h"

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dovrel::relay {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

SharedMessage share(std::string text) {
    return std::make_shared<const std::string>(std::move(text));
}

/// Awaits a shared store's answer: `start` is given the completion, which the store
/// calls from its own thread; the coroutine resumes on its own executor, and a
/// StoreError is thrown there. `start` is taken by reference and copied: GCC 12 may
/// destroy a temporary in a co_await expression twice, so callers name it.
template <typename T, typename Start>
auto fromStore(const Start &start) {
    // The move-only handler is kept in a shared_ptr, so the completion lambda given to the store
    // stays copyable while still reaching that one handler.
    return asio::async_initiate<const asio::use_awaitable_t<> &, void(std::exception_ptr, T)>(
        [](auto handler, Start begin) {
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            begin([waiting](std::exception_ptr error, T answer) {
                const auto executor = asio::get_associated_executor(*waiting);
                // Posting to the handler's associated executor resumes the coroutine on its own
                // executor instead of on the store's thread; the answer is moved into the posted
                // lambda.
                asio::post(executor, [waiting, error, answer = std::move(answer)]() mutable {
                    // The handler is invoked as an rvalue, as asio completion handlers require.
                    std::move (*waiting)(error, std::move(answer));
                });
            });
        },
        asio::use_awaitable, start);
}

} // namespace

Hub::Hub(Store &store, RoomLimits limits, GlobalLimits global, Metrics &metrics, Clock clock)
    : _store(&store)
    , _limits(limits)
    , _global(global)
    , _metrics(metrics)
    , _clock(std::move(clock)) {
    // The stored-bytes gauge starts from what the local store already holds rather than from zero.
    _metrics.storedBytes.store(static_cast<std::int64_t>(_store->totalBytes()));
}

Hub::Hub(SharedRooms &shared, RoomLimits limits, GlobalLimits global, Metrics &metrics, Clock clock)
    : _shared(&shared)
    , _limits(limits)
    , _global(global)
    , _metrics(metrics)
    , _clock(std::move(clock)) {
    // Started in the body, after every member is initialised, because from here on the store's
    // thread may call into this hub.
    _shared->start(*this);
}

Hub::~Hub() {
    if (_shared) {
        _shared->stop(); // its thread calls into this hub
    }
}

// Reads and encodes the local store's history only when no encoded copy is cached. The clip,
// delete, clear and expiry paths reset `_history`, so the next use re-reads the store. Every
// caller holds the room's mutex.
SharedHistory Hub::historyMessage(Room &room) {
    if (!room._history) {
        room._history = encodeHistory(_store->history(room.id));
    }
    return room._history;
}

// Adds the number of clips sent as references to the clipsByReference counter.
SharedMessage Hub::historyFor(const SharedHistory &history, const std::vector<std::string> &held) {
    std::size_t referenced = 0;
    auto message = dovrel::relay::historyFor(history, held, referenced);
    _metrics.clipsByReference.fetch_add(referenced, std::memory_order_relaxed);
    return message;
}

// Records removed hashes per room, all stamped with one clock reading, so that a later resend of
// one of them is only acknowledged. Each room's list is capped at maxTombstones, oldest dropped
// first. For example, with a cap of 3, a list of 2 plus 2 new hashes loses its first old entry.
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

// A tombstone counts only while it is younger than tombstoneTtl. Older entries may still sit in
// the list; they are ignored here and pruned by expire.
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

// A fixed one-minute window per address: the first call after a window ends opens a new one with
// count zero, and a refused call does not raise the count. For example, with a limit of 2, calls
// at 0 s and 10 s pass, one at 20 s fails, and one at 61 s opens a new window and passes.
bool Hub::mayCreateRoom(const std::string &address) {
    constexpr Micros minute = 60'000'000;
    const Micros now = _clock();
    const std::lock_guard lock(_newRoomsMutex);
    // The sweep runs only once the table reaches 65,536 addresses and removes only entries whose
    // window is over, so the table can stay above that size.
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

// Every caller holds the room's mutex, so the member list cannot change while messages go out.
void Hub::broadcast(Room &room, const SharedMessage &message) {
    for (const auto &member : room._members) {
        member->deliver(message);
    }
}

std::shared_ptr<Room> Hub::enterRoom(const std::string &id) {
    const std::lock_guard roomsLock(_roomsMutex);
    // operator[] inserts the slot before the size check, so the size exceeds maxRooms exactly when
    // maxRooms rooms already existed; the new empty slot is then erased and nullptr returned.
    auto &slot = _rooms[id];
    if (!slot) {
        if (_rooms.size() > _global.maxRooms) {
            _rooms.erase(id);
            logLine("the relay holds its limit of " + std::to_string(_global.maxRooms) +
                    " rooms; a join of another was refused");
            return nullptr;
        }
        slot = std::make_shared<Room>(id);
        _metrics.rooms.store(static_cast<std::int64_t>(_rooms.size()));
    }
    // `_joining` is raised under `_roomsMutex` and keeps forgetIfUnused from dropping the room
    // while the join is in progress. Each non-null return must be paired with one doneJoining
    // call.
    ++slot->_joining;
    return slot;
}

void Hub::doneJoining(const std::shared_ptr<Room> &room, bool joined) {
    {
        const std::lock_guard roomsLock(_roomsMutex);
        --room->_joining;
    }
    // A failed join may leave an empty room behind; forgetIfUnused drops it only if no other join
    // is in progress and it has no members.
    if (!joined) {
        forgetIfUnused(room);
    }
}

Hub::JoinResult Hub::joinNow(const std::string &token, const std::shared_ptr<Member> &member,
                             const std::string &address, const std::vector<std::string> &held) {
    const auto room = enterRoom(roomIdOf(token));
    if (!room) {
        return JoinResult{nullptr, JoinRefusal::TooManyRooms};
    }
    JoinResult result;
    // The room's lock lives inside the try block, so it is released before doneJoining runs on
    // either exit. doneJoining may reach forgetIfUnused, which takes `_roomsMutex` and then this
    // same non-recursive mutex.
    try {
        const std::lock_guard lock(room->_mutex);
        if (joinLocal(*room, member, result, address, held)) {
            result.room = room;
        }
    } catch (...) {
        doneJoining(room, false);
        throw;
    }
    doneJoining(room, result.room != nullptr);
    return result;
}

awaitable<Hub::JoinResult> Hub::join(std::string token, std::shared_ptr<Member> member,
                                     std::string address, std::vector<std::string> held) {
    // Without a shared store, the join completes at once under the room's mutex.
    if (!_shared) {
        co_return joinNow(token, member, address, held);
    }
    // Checked before enterRoom, so a store that is down creates no room entry.
    if (!storeAvailable()) {
        co_return JoinResult{nullptr, JoinRefusal::StoreUnavailable};
    }
    const auto room = enterRoom(roomIdOf(token));
    if (!room) {
        co_return JoinResult{nullptr, JoinRefusal::TooManyRooms};
    }
    JoinResult result;
    // The failure is kept so that doneJoining runs once, with the join counted as failed, before
    // the exception is rethrown.
    std::exception_ptr failure;
    try {
        // Subscribed before the history is read: every change after the read is heard.
        co_await subscribe(room);
        result = co_await joinShared(room, member, std::move(address), std::move(held));
    } catch (...) {
        failure = std::current_exception();
    }
    doneJoining(room, !failure && result.room);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return result;
}

// Returns true once the member is added. On refusal it sets result.refusal, returns false and
// leaves the member list unchanged.
bool Hub::joinLocal(Room &room, const std::shared_ptr<Member> &member, JoinResult &result,
                    const std::string &address, const std::vector<std::string> &held) {
    if (room._members.size() >= _limits.maxConnections) {
        logLine("room " + roomTag(room.id) + " is full (" + std::to_string(_limits.maxConnections) +
                " connections); a join was refused");
        result.refusal = JoinRefusal::RoomFull;
        return false;
    }
    bool created = false;
    // The store is asked only while `_lastTimestamp` is unset. A room counts as created when the
    // store has no timestamp for it and it has no members, and the same lookup seeds the stamp
    // that onClipNow raises.
    if (!room._lastTimestamp) {
        const auto last = _store->lastTimestamp(room.id);
        created = !last && room._members.empty();
        room._lastTimestamp = last.value_or(0);
    }
    if (created && !mayCreateRoom(address)) {
        // Not remembered as loaded: the next join decides afresh.
        room._lastTimestamp.reset();
        logLine("an address created more than " +
                std::to_string(static_cast<long>(_global.newRoomsPerMinute)) +
                " rooms in a minute; a join of a new room was refused");
        result.refusal = JoinRefusal::TooManyNewRooms;
        return false;
    }
    // The history goes out before the member can receive any broadcast.
    member->deliver(historyFor(historyMessage(room), held));
    // The member is added after its history is delivered, so the next broadcast under this lock
    // reaches it after the history.
    room._members.push_back(member);
    return true;
}

void Hub::forgetIfUnused(const std::shared_ptr<Room> &room) {
    const std::lock_guard roomsLock(_roomsMutex);
    // A join holding the room between enterRoom and doneJoining will call forgetIfUnused itself if
    // it fails.
    if (room->_joining > 0) {
        return; // the join in progress decides
    }
    // No join in progress and no members: nobody else can hold the room's lock for long.
    const std::lock_guard lock(room->_mutex);
    if (!room->_members.empty()) {
        return;
    }
    const auto it = _rooms.find(room->id);
    // The entry is erased only if it still points to this Room object; another Room registered
    // under the same id is left alone.
    if (it != _rooms.end() && it->second == room) {
        _rooms.erase(it);
        _metrics.rooms.store(static_cast<std::int64_t>(_rooms.size()));
        // With a shared store, the subscription goes with the room entry, so a later Room under
        // this id subscribes afresh.
        if (room->_subscribed) {
            _shared->unsubscribe(room->id);
        }
    }
}

void Hub::leave(const std::shared_ptr<Room> &room, const Member *member) {
    bool empty = false;
    {
        const std::lock_guard lock(room->_mutex);
        // The member's skips and follow-ups are removed with it. A skip keeps only a raw pointer,
        // and left in place it could match a later member allocated at the same address.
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

// Counts the rejection and tells only the sender, by hash, which clip was refused.
void Hub::reject(Member &sender, const std::string &hash) {
    _metrics.rejects.fetch_add(1, std::memory_order_relaxed);
    sender.deliver(share(encodeHashMessage("reject", hash)));
}

awaitable<void> Hub::onClip(std::shared_ptr<Room> room, std::shared_ptr<Member> sender,
                            ClipMessage clip) {
    if (_shared) {
        co_await onClipShared(std::move(room), std::move(sender), std::move(clip));
    } else {
        onClipNow(*room, *sender, clip);
    }
}

awaitable<void> Hub::onDelete(std::shared_ptr<Room> room, std::shared_ptr<Member> sender,
                              DeleteMessage message) {
    if (_shared) {
        co_await onDeleteShared(std::move(room), std::move(sender), std::move(message));
    } else {
        onDeleteNow(*room, *sender, message);
    }
}

awaitable<void> Hub::onClear(std::shared_ptr<Room> room, ClearMessage message) {
    if (_shared) {
        co_await onClearShared(std::move(room), message);
    } else {
        onClearNow(*room, message);
    }
}

void Hub::onClipNow(Room &room, Member &sender, const ClipMessage &clip) {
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
    // For example, a last stamp of 1,000 with a clock reading of 900 gives 1,001, and a clock
    // reading of 5,000 gives 5,000.
    const Micros stamp = std::max(_clock(), *room._lastTimestamp + 1);
    StoredClip stored{clip.hash(), stamp, share(encodeStoredClip(clip, stamp))};
    // The body embeds the stamp, so the per-room size limit applies to the encoded form, not to
    // the clip as received.
    if (stored.body->size() > _limits.maxBytes) {
        reject(sender, clip.hash());
        return;
    }
    // Past the relay-wide budget no room grows, but a room may still cycle through what
    // it already holds: new rooms are refused, the rooms in use keep working.
    RoomLimits limits = _limits;
    const std::uint64_t total = _store->totalBytes();
    // When this clip would pass the relay-wide budget, the room's cap is lowered to what the room
    // already holds plus whatever budget is left, and put is given that cap. For example: budget
    // 100, total 95, room 30 and clip 10 give free 5 and a cap of min(maxBytes, 35), and the clip
    // is refused only if it exceeds that cap.
    if (total + stored.body->size() > _global.maxStoredBytes) {
        // min(total, budget) keeps the unsigned subtraction from wrapping when the store already
        // holds more than the budget; free is then 0.
        const std::uint64_t free = _global.maxStoredBytes - std::min(total, _global.maxStoredBytes);
        limits.maxBytes = std::min(limits.maxBytes, _store->roomBytes(room.id) + free);
        if (stored.body->size() > limits.maxBytes) {
            refuseOverBudget(room, sender, clip.hash(), stored.body->size());
            return;
        }
    }
    _store->put(room.id, stored, limits);
    _metrics.storedBytes.store(static_cast<std::int64_t>(_store->totalBytes()));
    // The new stamp becomes the room's last, and the cached history is dropped before the
    // broadcast goes out.
    room._lastTimestamp = stamp;
    room._history.reset();
    _metrics.clipsAccepted.fetch_add(1, std::memory_order_relaxed);
    broadcast(room, share(encodeClipBroadcast(*stored.body)));
}

void Hub::onDeleteNow(Room &room, Member &sender, const DeleteMessage &message) {
    const std::lock_guard lock(room._mutex);
    const auto result = _store->remove(room.id, message.hashes, message.before);
    _metrics.storedBytes.store(static_cast<std::int64_t>(_store->totalBytes()));
    // Only hashes the store actually removed become tombstones and are announced; if nothing was
    // removed, nothing is broadcast.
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

void Hub::onClearNow(Room &room, const ClearMessage &message) {
    const std::lock_guard lock(room._mutex);
    // The hashes to be cleared are read from the history before clear runs, so they can be
    // remembered as tombstones. The inclusive comparison selects the clips with stamps up to and
    // including `before`.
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
    // Members get "cleared" first. If clips newer than `before` remain, the full history follows
    // so they can rebuild their lists.
    broadcast(room, share(encodeCleared()));
    if (result.remaining > 0) {
        broadcast(room, fullHistory(historyMessage(room)));
    }
}

std::size_t Hub::expire(Micros cutoff) {
    // With a shared store, the sweep runs asynchronously and this returns 0 at once. Its
    // completion only updates the gauge, or counts and logs the error.
    if (_shared) {
        // The shared store drops a room's old clips as it changes, and idle rooms here.
        _shared->sweepIdleRooms([this](std::exception_ptr error, std::uint64_t stored) {
            if (!error) {
                _metrics.storedBytes.store(static_cast<std::int64_t>(stored));
                return;
            }
            _metrics.storeErrors.fetch_add(1, std::memory_order_relaxed);
            try {
                std::rethrow_exception(error);
            } catch (const std::exception &failure) {
                logLine(std::string("store error while expiring clips: ") + failure.what());
            }
        });
        return 0;
    }
    const auto removed = _store->expire(cutoff);
    _metrics.storedBytes.store(static_cast<std::int64_t>(_store->totalBytes()));
    // Rooms are copied out under `_roomsMutex` and then locked one at a time, so the two mutexes
    // are never held together here.
    std::vector<std::shared_ptr<Room>> rooms;
    {
        const std::lock_guard roomsLock(_roomsMutex);
        rooms.reserve(_rooms.size());
        for (const auto &[id, room] : _rooms) {
            rooms.push_back(room);
        }
    }
    // Only a count comes back from expire, not which rooms lost clips, so every room's cached
    // history is dropped whenever anything expired.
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
        // Lists are pushed in call order, so the oldest entries sit at the front, and popping
        // stops at the first one still within the TTL. Rooms whose list empties are erased from
        // the map.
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

awaitable<void> Hub::subscribe(std::shared_ptr<Room> room) {
    // The flag is checked without waiting. Two joins may both pass this check and both subscribe,
    // and the one whose exchange finds the flag already set undoes its own subscription.
    if (room->_subscribed) {
        co_return;
    }
    const auto subscribing = [shared = _shared, id = room->id](auto done) {
        shared->subscribe(id, std::move(done));
    };
    co_await fromStore<bool>(subscribing);
    if (room->_subscribed.exchange(true)) {
        _shared->unsubscribe(room->id); // another join subscribed meanwhile
    }
}

awaitable<Hub::JoinResult> Hub::joinShared(std::shared_ptr<Room> room,
                                           std::shared_ptr<Member> member, std::string address,
                                           std::vector<std::string> held) {
    const auto full = [&] {
        logLine("room " + roomTag(room->id) + " is full (" +
                std::to_string(_limits.maxConnections) + " connections); a join was refused");
        return JoinResult{nullptr, JoinRefusal::RoomFull};
    };
    // A read that comes back older than what the room's members were sent meanwhile
    // is read again; the room would have to change faster than a round trip for long.
    constexpr int attempts = 8;
    // Each pass reads under the room's lock, releases it while the store answers, then relocks and
    // checks everything again.
    for (int attempt = 1;; ++attempt) {
        {
            const std::lock_guard lock(room->_mutex);
            if (room->_members.size() >= _limits.maxConnections) {
                co_return full();
            }
            // With members present, a cached history matches `_seq`, because it is set only
            // together with `_seq` or when a snapshot equals it. The new member is served from it
            // without a store read.
            if (room->_history && !room->_members.empty()) {
                member->deliver(historyFor(room->_history, held));
                room->_members.push_back(member);
                co_return JoinResult{room, {}};
            }
        }
        const auto reading = [shared = _shared, id = room->id](auto done) {
            shared->snapshot(id, std::move(done));
        };
        // The room's mutex is not held during the read, so the member count and `_seq` may have
        // changed and are checked again below.
        const auto snapshot = co_await fromStore<SharedRooms::Snapshot>(reading);
        const std::lock_guard lock(room->_mutex);
        if (room->_members.size() >= _limits.maxConnections) {
            co_return full();
        }
        // An empty room takes its sequence from this snapshot below, so any skips left from before
        // are cleared first.
        if (room->_members.empty()) {
            room->_skips.clear();
        }
        // A snapshot older than `_seq` would lack events the members were already sent. For
        // example, `_seq` 12 with a snapshot at 10 is read again, up to eight attempts in all, and
        // then a StoreError is thrown.
        if (snapshot.seq < room->_seq) {
            if (attempt == attempts) {
                throw StoreError("room " + roomTag(room->id) + " changed too fast to be read");
            }
            continue;
        }
        // A snapshot at sequence 0 for a room with no members here counts as a new room for the
        // per-address limit.
        const bool created = snapshot.seq == 0 && room->_members.empty();
        if (created && !mayCreateRoom(address)) {
            logLine("an address created more than " +
                    std::to_string(static_cast<long>(_global.newRoomsPerMinute)) +
                    " rooms in a minute; a join of a new room was refused");
            co_return JoinResult{nullptr, JoinRefusal::TooManyNewRooms};
        }
        if (room->_members.empty()) {
            room->_seq = snapshot.seq;
        }
        auto history = historyOf(snapshot);
        // The snapshot becomes the cached history only when it matches `_seq`; a newer one is
        // given to this member alone.
        if (snapshot.seq == room->_seq) {
            room->_history = history;
        }
        member->deliver(historyFor(history, held));
        // For example, with `_seq` 5 and a snapshot at 7, events 6 and 7 still reach the other
        // members through onEvent, and deliverEvent skips this member for any seq up to 7.
        if (snapshot.seq > room->_seq) {
            // Events up to the read are on their way to the others; this member has them.
            room->_skips.push_back({member.get(), snapshot.seq});
        }
        room->_members.push_back(member);
        co_return JoinResult{room, {}};
    }
}

awaitable<void> Hub::onClipShared(std::shared_ptr<Room> room, std::shared_ptr<Member> sender,
                                  ClipMessage clip) {
    std::string stem = encodeClipStem(clip);
    // The stem's size plus clipStemSuffixBytes is checked against the room's limit, so an
    // oversized clip is refused before any store round trip.
    const std::size_t size = stem.size() + clipStemSuffixBytes;
    if (size > _limits.maxBytes) {
        reject(*sender, clip.hash());
        co_return;
    }
    // The room's lock is not held: the store orders the room's changes, and the
    // broadcast, the sender's included, comes back as the store's event.
    const std::string hash = clip.hash();
    const bool resend = clip.resend;
    clip = {}; // not kept while the store works
    const auto appending = [shared = _shared, id = room->id, hash, stem = std::move(stem),
                            resend](auto done) {
        shared->append(id, hash, stem, resend, std::move(done));
    };
    const auto appended = co_await fromStore<SharedRooms::Appended>(appending);
    switch (appended.outcome) {
    case SharedRooms::Appended::Outcome::Known:
        // A resend of a clip stored or removed meanwhile.
        sender->deliver(share(encodeHashMessage("ack", hash)));
        co_return;
    case SharedRooms::Appended::Outcome::OverBudget:
        refuseOverBudget(*room, *sender, hash, size);
        co_return;
    case SharedRooms::Appended::Outcome::Stored:
        break;
    }
    // Only a stored clip updates the gauge and the accepted count; its broadcast is not sent from
    // here.
    _metrics.storedBytes.store(static_cast<std::int64_t>(appended.storedBytes));
    _metrics.clipsAccepted.fetch_add(1, std::memory_order_relaxed);
}

awaitable<void> Hub::onDeleteShared(std::shared_ptr<Room> room, std::shared_ptr<Member> sender,
                                    DeleteMessage message) {
    const auto removing = [shared = _shared, id = room->id,
                           message = std::move(message)](auto done) {
        shared->remove(id, message.hashes, message.before, std::move(done));
    };
    const auto removed = co_await fromStore<SharedRooms::Removed>(removing);
    // The gauge is updated only when the removal came back with a nonzero seq.
    if (removed.seq != 0) {
        _metrics.storedBytes.store(static_cast<std::int64_t>(removed.storedBytes));
    }
    if (!removed.keptNewer) {
        co_return;
    }
    // The requester is shown the room as it is, after the "deleted" it is owed.
    const std::lock_guard lock(room->_mutex);
    // The requester may have left while the store worked; nothing is sent to it then.
    const auto it = std::find(room->_members.begin(), room->_members.end(), sender);
    if (it == room->_members.end()) {
        co_return;
    }
    // If there was no event (seq 0), or the members were already sent it (`_seq` at or past it),
    // the requester is resent the room now. Otherwise the resend waits in `_followUps` until
    // onEvent reaches that seq. For example, removed.seq 9 with `_seq` 8 waits, and `_seq` 9
    // resends at once.
    if (removed.seq == 0 || room->_seq >= removed.seq) {
        resend(room, sender);
    } else {
        room->_followUps.push_back({sender, removed.seq});
    }
}

awaitable<void> Hub::onClearShared(std::shared_ptr<Room> room, ClearMessage message) {
    const auto clearing = [shared = _shared, id = room->id, before = message.before](auto done) {
        shared->clear(id, before, std::move(done));
    };
    const auto cleared = co_await fromStore<SharedRooms::Cleared>(clearing);
    // Only the gauge is updated here; members learn of the clear from the room's event.
    _metrics.storedBytes.store(static_cast<std::int64_t>(cleared.storedBytes));
}

void Hub::deliverEvent(Room &room, std::uint64_t seq, const SharedMessage &message) {
    for (const auto &member : room._members) {
        const auto skip =
            std::find_if(room._skips.begin(), room._skips.end(),
                         [&](const Room::Skip &entry) { return entry.member == member.get(); });
        // A member with a skip already holds every event up to `upTo` in its history, so only
        // later events are sent. For example, upTo 7 skips seq 6 and 7 and passes 8.
        if (skip == room._skips.end() || seq > skip->upTo) {
            member->deliver(message);
        }
    }
}

// Reads a fresh snapshot and sends it to `member`, or to every member when `member` is null,
// taking the room's mutex inside the store's completion. A snapshot older than `_seq` is read
// again while attempt+1 stays below eight. If the read fails or still lags, the affected members
// are closed so they reconnect.
void Hub::resend(std::shared_ptr<Room> room, std::shared_ptr<Member> member, int attempt) {
    constexpr int attempts = 8;
    _shared->snapshot(room->id, [this, room, member, attempt](std::exception_ptr error,
                                                              SharedRooms::Snapshot snapshot) {
        const std::lock_guard lock(room->_mutex);
        const bool stale = !error && snapshot.seq < room->_seq;
        if (stale && attempt + 1 < attempts) {
            resend(room, member, attempt + 1); // what the members were sent is newer
            return;
        }
        if (error || stale) {
            // The members would miss what they are owed: they rejoin and read it afresh.
            _metrics.storeErrors.fetch_add(1, std::memory_order_relaxed);
            logLine("room " + roomTag(room->id) + ": could not read it again for its members");
            for (const auto &each : room->_members) {
                if (!member || each == member) {
                    each->closeForRetry();
                }
            }
            return;
        }
        const auto history = historyOf(snapshot);
        // For one member, its old skip is replaced, because it now holds everything up to the
        // snapshot. Events past `_seq`, up to the snapshot's seq, must not reach it twice.
        if (member) {
            if (std::find(room->_members.begin(), room->_members.end(), member) ==
                room->_members.end()) {
                return; // it left meanwhile
            }
            member->deliver(fullHistory(history));
            std::erase_if(room->_skips,
                          [&](const Room::Skip &entry) { return entry.member == member.get(); });
            if (snapshot.seq > room->_seq) {
                room->_skips.push_back({member.get(), snapshot.seq});
            }
            return;
        }
        // For the whole room, the snapshot becomes the room's state: `_seq` moves to it, and skips
        // are dropped because every member now holds the same history. Any later event at or below
        // the new `_seq` is then ignored by onEvent.
        broadcast(*room, fullHistory(history));
        room->_seq = snapshot.seq;
        room->_skips.clear();
        room->_history = history;
    });
}

void Hub::onEvent(const RoomEvent &event) {
    std::shared_ptr<Room> room;
    {
        const std::lock_guard roomsLock(_roomsMutex);
        const auto it = _rooms.find(event.room);
        // Events for rooms this hub does not hold are ignored.
        if (it == _rooms.end()) {
            return;
        }
        room = it->second;
    }
    const std::lock_guard lock(room->_mutex);
    if (!room->_subscribed || event.seq <= room->_seq) {
        return; // every member's history holds it
    }
    // Each new event moves `_seq` forward and invalidates the cached history before it is
    // delivered.
    room->_seq = event.seq;
    room->_history.reset();
    switch (event.kind) {
    case RoomEvent::Kind::Clip:
        // A clip event without a body still advances `_seq` but sends nothing.
        if (event.clip.body) {
            deliverEvent(*room, event.seq, share(encodeClipBroadcast(*event.clip.body)));
        }
        break;
    case RoomEvent::Kind::Deleted:
        deliverEvent(*room, event.seq, share(encodeDeleted(event.hashes)));
        break;
    case RoomEvent::Kind::Cleared:
        deliverEvent(*room, event.seq, share(encodeCleared()));
        // A clear that leaves clips makes every member re-read the room in full.
        if (event.remaining > 0) {
            resend(room, nullptr);
        }
        break;
    }
    std::vector<Room::FollowUp> due;
    // Follow-ups whose seq the room has now reached are moved out of the list first and then
    // resent; later ones stay.
    std::erase_if(room->_followUps, [&](Room::FollowUp &followUp) {
        if (followUp.after > room->_seq) {
            return false;
        }
        due.push_back(std::move(followUp));
        return true;
    });
    for (const auto &followUp : due) {
        resend(room, followUp.member);
    }
    // Skips at or below the new `_seq` are dropped, since every later event lies beyond them.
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
    // Cached histories are dropped and every member of every room is closed to retry, so the next
    // join reads the room afresh.
    for (const auto &room : rooms) {
        const std::lock_guard lock(room->_mutex);
        room->_history.reset();
        for (const auto &member : room->_members) {
            member->closeForRetry();
        }
    }
}

} // namespace dovrel::relay
