#pragma once

#include "relay/held_history.h"
#include "relay/metrics.h"
#include "relay/options.h"
#include "relay/protocol.h"
#include "relay/shared_rooms.h"
#include "relay/store.h"

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace dovrel::relay {

/// One connection as the hub sees it. `deliver` must not block: it queues the
/// message for the connection's own thread and returns.
class Member {
public:
    virtual ~Member() = default;
    virtual void deliver(SharedMessage message) = 0;
    /// Ends the connection with "try again later": the store is unreachable. Must not
    /// block either.
    virtual void closeForRetry() = 0;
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
    SharedHistory _history;               // what a join receives; rebuilt after a change
    int _joining = 0;                     // joins in progress; guarded by the hub's map lock

    // With a shared store only. Two joins may subscribe at once: the second to be
    // confirmed gives its subscription back.
    std::atomic<bool> _subscribed{false};
    std::uint64_t _seq = 0; // the last event the members were sent, or had in their history
    struct Skip {
        const Member *member;
        std::uint64_t upTo; // the member's history holds the events up to here
    };
    std::vector<Skip> _skips;
    struct FollowUp {
        std::shared_ptr<Member> member;
        std::uint64_t after; // send the member the history once this event went out
    };
    std::vector<FollowUp> _followUps;
};

/// The protocol's room logic, independent of the transport. A message is handled by
/// changing the store and delivering the answers under the room's lock, so every
/// member sees the room's events in the same order.
///
/// With a store shared by several relay nodes, the store orders a room's changes: the
/// hub makes each change there and sends its members the changes as the store announces
/// them, its own included, so that members on every node see one order. Nothing waits
/// for that store: a join, clip, delete or clear is a coroutine that resumes on its
/// caller's executor when the store answers. With a local store it never suspends.
class Hub final : private SharedRooms::Listener {
public:
    using Clock = std::function<Micros()>;

    Hub(Store &store, RoomLimits limits, GlobalLimits global, Metrics &metrics,
        Clock clock = systemNow);
    /// Starts listening to the shared store's events.
    Hub(SharedRooms &shared, RoomLimits limits, GlobalLimits global, Metrics &metrics,
        Clock clock = systemNow);
    ~Hub() override;
    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;

    enum class JoinRefusal { RoomFull, TooManyRooms, TooManyNewRooms, StoreUnavailable };
    struct JoinResult {
        std::shared_ptr<Room> room; ///< set when joined
        JoinRefusal refusal = JoinRefusal::RoomFull;
    };

    /// Adds the member to the room of `token` and delivers the room's history to it,
    /// the clips listed in `held` by reference only (its device holds them already).
    /// `address` is the peer's IP address: it may create only so many rooms a minute.
    /// Throws StoreError when the store fails.
    [[nodiscard]] boost::asio::awaitable<JoinResult> join(std::string token,
                                                          std::shared_ptr<Member> member,
                                                          std::string address,
                                                          std::vector<std::string> held = {});
    void leave(const std::shared_ptr<Room> &room, const Member *member);

    /// Throw StoreError when the store fails; nothing has been acknowledged then.
    boost::asio::awaitable<void> onClip(std::shared_ptr<Room> room, std::shared_ptr<Member> sender,
                                        ClipMessage clip);
    boost::asio::awaitable<void> onDelete(std::shared_ptr<Room> room,
                                          std::shared_ptr<Member> sender, DeleteMessage message);
    boost::asio::awaitable<void> onClear(std::shared_ptr<Room> room, ClearMessage message);
    void reject(Member &sender, const std::string &hash);

    /// With a local store (`!sharedStore()`) only: the same as join, onClip, onDelete and
    /// onClear, answered at once, for callers that should not pay for a coroutine when
    /// nothing is waited for.
    [[nodiscard]] JoinResult joinNow(const std::string &token,
                                     const std::shared_ptr<Member> &member,
                                     const std::string &address,
                                     const std::vector<std::string> &held);
    void onClipNow(Room &room, Member &sender, const ClipMessage &clip);
    void onDeleteNow(Room &room, Member &sender, const DeleteMessage &message);
    void onClearNow(Room &room, const ClearMessage &message);

    /// Drops clips older than `cutoff` from every room, and forgets removals older
    /// than a client may still be retrying them.
    std::size_t expire(Micros cutoff);

    [[nodiscard]] std::size_t roomCount();

    /// False while a shared store cannot be reached.
    [[nodiscard]] bool storeAvailable() const { return !_shared || _shared->available(); }
    [[nodiscard]] bool sharedStore() const { return _shared != nullptr; }

private:
    Store *_store = nullptr;
    SharedRooms *_shared = nullptr;
    RoomLimits _limits;
    GlobalLimits _global;
    Metrics &_metrics;
    Clock _clock;
    // Guards _rooms and Room::_joining. Never held while waiting for the store, so a
    // large history read for one room does not hold up the others.
    std::mutex _roomsMutex;
    std::unordered_map<std::string, std::shared_ptr<Room>> _rooms;

    struct Tombstone {
        std::string hash;
        Micros removedAt = 0;
    };
    // Hashes removed by a delete or clear, by room id: a resend of one is a client
    // retrying a send from before the removal, not a new copy.
    std::mutex _tombstonesMutex;
    std::unordered_map<std::string, std::deque<Tombstone>> _tombstones;

    struct NewRooms {
        Micros windowStart = 0;
        double count = 0;
    };
    std::atomic<std::int64_t> _budgetLoggedAt{0}; // the second of the last stored-bytes refusal
    std::mutex _newRoomsMutex;                    // guards _newRooms
    std::unordered_map<std::string, NewRooms> _newRooms;

    /// Under the room's lock.
    SharedHistory historyMessage(Room &room);
    /// The history as a member holding `held` is sent it.
    SharedMessage historyFor(const SharedHistory &history, const std::vector<std::string> &held);
    void remember(const std::string &roomId, const std::vector<std::string> &hashes);
    [[nodiscard]] bool wasRemoved(const std::string &roomId, const std::string &hash);
    [[nodiscard]] bool mayCreateRoom(const std::string &address);
    void forgetIfUnused(const std::shared_ptr<Room> &room);
    void broadcast(Room &room, const SharedMessage &message);
    void refuseOverBudget(const Room &room, Member &sender, const std::string &hash,
                          std::size_t size);

    /// The room of `id`, made if need be, with a join in progress counted; null when the
    /// relay holds as many rooms as it may.
    std::shared_ptr<Room> enterRoom(const std::string &id);
    void doneJoining(const std::shared_ptr<Room> &room, bool joined);

    // With a local store. joinLocal runs under the room's lock; false when refused.
    bool joinLocal(Room &room, const std::shared_ptr<Member> &member, JoinResult &result,
                   const std::string &address, const std::vector<std::string> &held);

    // With a shared store.
    boost::asio::awaitable<void> subscribe(std::shared_ptr<Room> room);
    boost::asio::awaitable<JoinResult> joinShared(std::shared_ptr<Room> room,
                                                  std::shared_ptr<Member> member,
                                                  std::string address,
                                                  std::vector<std::string> held);
    boost::asio::awaitable<void> onClipShared(std::shared_ptr<Room> room,
                                              std::shared_ptr<Member> sender, ClipMessage clip);
    boost::asio::awaitable<void> onDeleteShared(std::shared_ptr<Room> room,
                                                std::shared_ptr<Member> sender,
                                                DeleteMessage message);
    boost::asio::awaitable<void> onClearShared(std::shared_ptr<Room> room, ClearMessage message);
    /// Under the room's lock: sends the members the events after `seq`, minus what
    /// their history held.
    void deliverEvent(Room &room, std::uint64_t seq, const SharedMessage &message);
    /// Reads the room afresh and sends it to `member`, or to every member, once the
    /// read is at least as new as what they were sent.
    void resend(std::shared_ptr<Room> room, std::shared_ptr<Member> member, int attempt = 0);
    void onEvent(const RoomEvent &event) override; // from the store's thread
    void onUnavailable() override;                 // from the store's thread
};

} // namespace dovrel::relay
