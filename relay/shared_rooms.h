#pragma once

#include "relay/options.h"
#include "relay/store.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace dovrel::relay {

/// A change to a room, as every node serving the room hears it. Events of one room are
/// numbered in the order the store made them: `seq` only grows.
struct RoomEvent {
    enum class Kind { Clip, Deleted, Cleared };
    Kind kind = Kind::Clip;
    std::string room;
    std::uint64_t seq = 0;
    /// Kind::Clip: the clip, or a null body when it was removed before this node could
    /// fetch it (a later event says so).
    StoredClip clip;
    std::vector<std::string> hashes; ///< Kind::Deleted
    std::size_t remaining = 0;       ///< Kind::Cleared: clips left after the clear
};

/// Rooms kept by a store that several relay nodes share. Every change is made by the
/// store in one atomic step, which also stamps the clip and announces the change to
/// every node subscribed to the room; a node sends its members what it hears, so that
/// members on every node see one order.
///
/// No call waits for the store: each takes a completion, called once from one of the
/// store's own threads with the answer, or with a StoreError when the store could not
/// be reached or the change may not have been made. The caller moves back to its own
/// executor in it.
class SharedRooms {
public:
    virtual ~SharedRooms() = default;

    template <typename T>
    using Completion = std::function<void(std::exception_ptr error, T answer)>;

    struct Listener {
        virtual ~Listener() = default;
        /// From the store's own thread, in the store's order for each room.
        virtual void onEvent(const RoomEvent &event) = 0;
        /// The store became unreachable; events may have been missed.
        virtual void onUnavailable() = 0;
    };

    /// Starts listening for events; call once, before anything else.
    virtual void start(Listener &listener) = 0;
    /// Stops listening: no call reaches the listener once this returns.
    virtual void stop() = 0;

    /// The room's clips, oldest first, and the number of the last event they include.
    struct Snapshot {
        std::vector<StoredClip> clips;
        std::uint64_t seq = 0;
    };
    virtual void snapshot(const std::string &room, Completion<Snapshot> done) = 0;

    struct Appended {
        enum class Outcome {
            Stored,
            Known,     ///< a resend of a clip stored or removed lately: nothing changed
            OverBudget ///< the relay-wide stored-bytes budget leaves the room no space
        };
        Outcome outcome = Outcome::Stored;
        Micros timestamp = 0;
        std::uint64_t seq = 0;
        std::uint64_t storedBytes = 0; ///< over every room, once stored
    };
    /// Stamps and appends the clip (`stem`: the clip without its timestamp), replacing
    /// one with the same hash, and trims the room to its limits. A resend is only
    /// stored when the room neither holds the hash nor removed it lately. Past the
    /// relay-wide budget a room only replaces its own oldest clips.
    virtual void append(const std::string &room, const std::string &hash, std::string stem,
                        bool resend, Completion<Appended> done) = 0;

    struct Removed {
        std::vector<std::string> removed;
        bool keptNewer = false;
        std::uint64_t seq = 0;         ///< 0 when nothing was removed and no event was sent
        std::uint64_t storedBytes = 0; ///< over every room; 0 when nothing was removed
    };
    virtual void remove(const std::string &room, const std::vector<std::string> &hashes,
                        Micros before, Completion<Removed> done) = 0;
    struct Cleared {
        std::uint64_t seq = 0; ///< the "cleared" event
        std::uint64_t storedBytes = 0;
    };
    virtual void clear(const std::string &room, Micros before, Completion<Cleared> done) = 0;

    /// Forgets the rooms idle for longer than the history's age; answers the bytes
    /// stored over every room.
    virtual void sweepIdleRooms(Completion<std::uint64_t> done) = 0;

    /// Events of the room reach the listener from the moment `done` is called without
    /// an error; a failed subscribe is undone by the store, a good one ends with
    /// `unsubscribe`.
    virtual void subscribe(const std::string &room, Completion<bool> done) = 0;
    virtual void unsubscribe(const std::string &room) = 0;

    /// Whether the store is reachable now.
    [[nodiscard]] virtual bool available() const = 0;
};

} // namespace dovrel::relay
