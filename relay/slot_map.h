#pragma once

// Which master of a Redis Cluster holds a key: the key's slot, the map from slots to
// masters the cluster reports, and the redirections a master answers with when the map
// a client holds is out of date.

#include "relay/reply_tree.h"
#include "relay/store.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::relay {

inline constexpr int clusterSlots = 16384;

/// A cluster reply or redirection that cannot be read; the message says what is wrong.
struct SlotMapError : StoreError {
    using StoreError::StoreError;
};

/// CRC-16/XMODEM (polynomial 0x1021, initial value 0), the checksum Redis Cluster hashes
/// keys with.
[[nodiscard]] std::uint16_t crc16(std::string_view bytes);

/// The slot of a key. When the key has a '{' followed later by a '}' with at least one
/// byte between them, only those bytes (up to the first '}' after the first '{') are
/// hashed, so that keys sharing that tag share a slot; otherwise the whole key is.
[[nodiscard]] int keySlot(std::string_view key);

struct ClusterNode {
    std::string host;
    int port = 0;

    friend bool operator==(const ClusterNode &, const ClusterNode &) = default;
};

/// A redirection a cluster node answered with instead of running a command.
struct Redirection {
    enum class Kind {
        Moved, ///< the slot lives on `node` now: send there from now on
        Ask,   ///< the slot is being moved: send this one command to `node`, after ASKING
    };
    Kind kind = Kind::Moved;
    int slot = 0;
    ClusterNode node;
};

/// Reads an error text such as "MOVED 3999 127.0.0.1:6381" or "ASK 3999 [::1]:6381" (as
/// hiredis gives it, without the leading '-'). An IPv6 host may come bare
/// ("ASK 3999 ::1:6381"): the port follows the last ':'. An empty host means the node
/// that answered, whose host is `askedHost`. Returns nothing for any other error; throws
/// SlotMapError for a MOVED or ASK it cannot read.
[[nodiscard]] std::optional<Redirection> parseRedirection(std::string_view error,
                                                          std::string_view askedHost);

/// The masters of a cluster and the slots each serves.
class SlotMap {
public:
    /// An empty map: every slot unassigned.
    SlotMap();

    /// From a CLUSTER SHARDS reply (Redis 7 and later). A shard's master is the node whose
    /// role is "master", preferring one whose health is "online" (a failed master can
    /// still be listed beside the replica that replaced it). A node is reached at its
    /// "endpoint", or at its "ip" when the endpoint is empty or "?", or at `askedHost`
    /// when it has neither. Throws SlotMapError when the reply is not of that shape.
    [[nodiscard]] static SlotMap fromShards(const ReplyTree &reply, std::string_view askedHost);

    /// From a CLUSTER SLOTS reply: ranges of slots, each with its master first. A master
    /// whose host is nil or empty is on `askedHost`; "?" (an unknown hostname) falls back
    /// to the "ip" in the node's metadata. Throws SlotMapError when the reply is not of
    /// that shape.
    [[nodiscard]] static SlotMap fromSlots(const ReplyTree &reply, std::string_view askedHost);

    /// The master serving `slot`, or null when no master does (or `slot` is out of range).
    [[nodiscard]] const ClusterNode *master(int slot) const;
    [[nodiscard]] const ClusterNode *masterForKey(std::string_view key) const {
        return master(keySlot(key));
    }

    /// The masters serving at least one slot, each once, in the order the cluster listed
    /// them.
    [[nodiscard]] std::vector<ClusterNode> masters() const;

    /// Whether every slot has a master.
    [[nodiscard]] bool complete() const;

    /// Follows a MOVED at once (the slot's commands go to its new master) and marks the
    /// map stale: a slot moving means others may have moved too, so the whole map is to
    /// be read again. An ASK changes nothing.
    void follow(const Redirection &redirection);

    [[nodiscard]] bool stale() const { return _stale; }
    void markStale() { _stale = true; }

private:
    static constexpr std::uint16_t unassigned = 0xFFFF;

    std::vector<ClusterNode> _nodes;   // every master named, index = what _owner holds
    std::vector<std::uint16_t> _owner; // one per slot
    bool _stale = false;

    void assign(int first, int last, const ClusterNode &master, std::string_view what);
};

} // namespace dovrel::relay
