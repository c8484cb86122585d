/*
 * Maps Redis Cluster keys to the masters that hold them. keySlot hashes a key, or its braced tag,
 * with a table-driven CRC-16. fromShards and fromSlots read the two cluster replies into a
 * SlotMap, which stores each distinct master once in _nodes and, for every slot, that master's
 * index in _owner. parseRedirection reads a MOVED or ASK error, and follow lets a MOVED repoint
 * one slot and marks the map stale. Every unreadable reply or redirection ends in a SlotMapError
 * thrown by refuse.
 */
#include "relay/slot_map.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace dovrel::relay {

namespace {

// Builds the lookup table at compile time. Entry n is the register after shifting byte n through
// eight MSB-first steps, so crc16 handles each byte with one lookup instead of eight shifts.
constexpr std::array<std::uint16_t, 256> crc16Table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned crc = byte << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        }
        table[byte] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

constexpr auto crc16Lookup = crc16Table();

using Type = ReplyTree::Type;

// Messages read as the context, a colon, then the reason. SlotMapError derives from StoreError, so
// callers that catch store errors catch these too.
[[noreturn]] void refuse(std::string_view what, const std::string &why) {
    throw SlotMapError(std::string(what) + ": " + why);
}

/// A non-negative decimal number that is the whole of `text` and at most `max`.
std::optional<int> decimal(std::string_view text, int max) {
    // from_chars accepts a leading '-' for int and stops at the first non-digit. So the checks
    // also require the whole text to be consumed and the value to be in 0..max; an overflow comes
    // back as an error. With max 16383, "3999" gives 3999, while "16384", "39a", "" and "-1" give
    // nothing.
    int value = 0;
    const auto *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < 0 || value > max ||
        text.front() == '+' || text.front() == '-') {
        return std::nullopt;
    }
    return value;
}

/// Looks a field up in an array of alternating names and values.
const ReplyTree *field(const ReplyTree &pairs, std::string_view name) {
    // Steps two at a time and ignores a trailing unpaired name. The first match wins, and a name
    // may come as a bulk string or a status reply.
    for (std::size_t i = 0; i + 1 < pairs.elements.size(); i += 2) {
        const ReplyTree &key = pairs.elements[i];
        if ((key.type == Type::String || key.type == Type::Status) && key.text == name) {
            return &pairs.elements[i + 1];
        }
    }
    return nullptr;
}

bool isText(const ReplyTree *value) {
    return value && (value->type == Type::String || value->type == Type::Status);
}

void checkPairs(const ReplyTree &pairs, std::string_view what) {
    if (pairs.type != Type::Array || pairs.elements.size() % 2 != 0) {
        refuse(what, "expected a list of names and values");
    }
}

int slotNumber(const ReplyTree &value, std::string_view what) {
    if (value.type != Type::Integer || value.integer < 0 || value.integer >= clusterSlots) {
        refuse(what, "a slot is not a number from 0 to 16383");
    }
    return static_cast<int>(value.integer);
}

int portNumber(const ReplyTree *value, std::string_view what) {
    if (!value || value->type != Type::Integer || value->integer < 1 || value->integer > 65535) {
        refuse(what, "a node has no port from 1 to 65535");
    }
    return static_cast<int>(value->integer);
}

// Falls back when the value is absent, not text, empty or "?". Nesting two calls therefore tries
// the endpoint, then the ip, then the asked host.
std::string hostOr(const ReplyTree *value, std::string_view fallback) {
    return isText(value) && !value->text.empty() && value->text != "?" ? value->text
                                                                       : std::string(fallback);
}

} // namespace

std::uint16_t crc16(std::string_view bytes) {
    std::uint16_t crc = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // The top byte of the register, XORed with the input byte, picks the entry that stands in
        // for eight shifts. Bytes are read as unsigned, so chars above 127 index the table
        // correctly.
        crc = static_cast<std::uint16_t>((crc << 8) ^ crc16Lookup[((crc >> 8) ^ byte) & 0xFF]);
    }
    return crc;
}

int keySlot(std::string_view key) {
    // Only the first '{' counts. "user:{42}:name" hashes "42". "a{}{b}" has nothing between its
    // first braces, and "a{b" has no '}', so both hash the whole key.
    const auto open = key.find('{');
    if (open != std::string_view::npos) {
        const auto close = key.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1) {
            key = key.substr(open + 1, close - open - 1);
        }
    }
    // Masking with 16383 equals taking the remainder by 16384, because the slot count is a power
    // of two.
    return crc16(key) & (clusterSlots - 1);
}

std::optional<Redirection> parseRedirection(std::string_view error, std::string_view askedHost) {
    // The first word decides the kind. Any error not starting with MOVED or ASK returns nothing,
    // so the caller treats it as an ordinary error.
    const auto firstSpace = error.find(' ');
    const std::string_view word = error.substr(0, firstSpace);
    Redirection redirection;
    if (word == "MOVED") {
        redirection.kind = Redirection::Kind::Moved;
    } else if (word == "ASK") {
        redirection.kind = Redirection::Kind::Ask;
    } else {
        return std::nullopt;
    }
    const std::string what = "cannot follow the redirection \"" + std::string(error) + "\"";
    const std::string_view rest =
        firstSpace == std::string_view::npos ? std::string_view() : error.substr(firstSpace + 1);
    const auto secondSpace = rest.find(' ');
    if (secondSpace == std::string_view::npos) {
        refuse(what, "expected a slot and an address");
    }
    const auto slot = decimal(rest.substr(0, secondSpace), clusterSlots - 1);
    if (!slot) {
        refuse(what, "the slot is not a number from 0 to 16383");
    }
    redirection.slot = *slot;

    const std::string_view address = rest.substr(secondSpace + 1);
    if (address.find(' ') != std::string_view::npos) {
        refuse(what, "expected an address as HOST:PORT");
    }
    std::string_view host;
    std::string_view port;
    // A bracketed host is cut at ']' and needs ':' right after it, so "[::1]:6381" gives "::1" and
    // "6381". Otherwise the last ':' splits the address: bare "::1:6381" gives the same pair, and
    // ":6381" gives an empty host.
    if (address.starts_with('[')) {
        const auto close = address.find(']');
        if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") {
            refuse(what, "expected an address as [HOST]:PORT");
        }
        host = address.substr(1, close - 1);
        port = address.substr(close + 2);
    } else {
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos) {
            refuse(what, "expected an address as HOST:PORT");
        }
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
    }
    const auto portValue = decimal(port, 65535);
    // decimal lets 0 through, so port 0 is refused here.
    if (!portValue || *portValue == 0) {
        refuse(what, "the port is not a number from 1 to 65535");
    }
    redirection.node = {std::string(host.empty() ? askedHost : host), *portValue};
    return redirection;
}

// Every slot starts unassigned, so master() answers null and complete() false until a reply or a
// MOVED fills the slot in.
SlotMap::SlotMap()
    : _owner(clusterSlots, unassigned) {}

SlotMap SlotMap::fromShards(const ReplyTree &reply, std::string_view askedHost) {
    constexpr std::string_view what = "cannot read the cluster's shards";
    if (reply.type != Type::Array) {
        refuse(what, "expected a list of shards");
    }
    SlotMap map;
    for (const ReplyTree &shard : reply.elements) {
        checkPairs(shard, what);
        const ReplyTree *ranges = field(shard, "slots");
        const ReplyTree *nodes = field(shard, "nodes");
        if (!ranges || ranges->type != Type::Array || ranges->elements.size() % 2 != 0) {
            refuse(what, "a shard has no list of slot ranges");
        }
        if (!nodes || nodes->type != Type::Array) {
            refuse(what, "a shard has no list of nodes");
        }
        // The first master seen is kept unless a later one reports "online" while the kept one
        // does not. The first online master therefore wins, or else the first master.
        const ReplyTree *master = nullptr;
        bool masterOnline = false;
        for (const ReplyTree &node : nodes->elements) {
            checkPairs(node, what);
            const ReplyTree *role = field(node, "role");
            if (!isText(role)) {
                refuse(what, "a node has no role");
            }
            if (role->text != "master") {
                continue;
            }
            const ReplyTree *health = field(node, "health");
            const bool online = isText(health) && health->text == "online";
            if (!master || (online && !masterOnline)) {
                master = &node;
                masterOnline = online;
            }
        }
        // Checked before the master, so a shard without slots is skipped even when it lists no
        // master.
        if (ranges->elements.empty()) {
            continue; // a master without slots (or one that failed over) serves nothing
        }
        if (!master) {
            refuse(what, "a shard serving slots has no master");
        }
        const ClusterNode address{
            hostOr(field(*master, "endpoint"), hostOr(field(*master, "ip"), askedHost)),
            portNumber(field(*master, "port"), what)};
        // A flat list of inclusive first/last pairs. Its even length was checked above, so i + 1
        // stays in range.
        for (std::size_t i = 0; i < ranges->elements.size(); i += 2) {
            const int first = slotNumber(ranges->elements[i], what);
            const int last = slotNumber(ranges->elements[i + 1], what);
            if (first > last) {
                refuse(what, "a slot range ends before it starts");
            }
            map.assign(first, last, address, what);
        }
    }
    return map;
}

SlotMap SlotMap::fromSlots(const ReplyTree &reply, std::string_view askedHost) {
    constexpr std::string_view what = "cannot read the cluster's slots";
    if (reply.type != Type::Array) {
        refuse(what, "expected a list of slot ranges");
    }
    SlotMap map;
    for (const ReplyTree &range : reply.elements) {
        // Each entry holds the first slot, the last slot, then the master as host, port and
        // optionally an id and a metadata map at index 3. Anything after the master is ignored.
        if (range.type != Type::Array || range.elements.size() < 3) {
            refuse(what, "a slot range has no first slot, last slot and master");
        }
        const int first = slotNumber(range.elements[0], what);
        const int last = slotNumber(range.elements[1], what);
        if (first > last) {
            refuse(what, "a slot range ends before it starts");
        }
        const ReplyTree &node = range.elements[2];
        if (node.type != Type::Array || node.elements.size() < 2) {
            refuse(what, "a master has no host and port");
        }
        const ReplyTree &host = node.elements[0];
        if (host.type != Type::Nil && !isText(&host)) {
            refuse(what, "a master's host is not text");
        }
        // The host starts as askedHost, which is kept for a nil or empty host. Only "?" or a
        // non-empty name replaces it.
        ClusterNode address{std::string(askedHost), portNumber(&node.elements[1], what)};
        if (host.type != Type::Nil && host.text == "?") {
            const ReplyTree *ip = node.elements.size() > 3 && node.elements[3].type == Type::Array
                                      ? field(node.elements[3], "ip")
                                      : nullptr;
            if (!isText(ip) || ip->text.empty()) {
                refuse(what, "a master's host is unknown and no address is given");
            }
            address.host = ip->text;
        } else if (host.type != Type::Nil && !host.text.empty()) {
            address.host = host.text;
        }
        map.assign(first, last, address, what);
    }
    return map;
}

const ClusterNode *SlotMap::master(int slot) const {
    if (slot < 0 || slot >= clusterSlots || _owner[std::size_t(slot)] == unassigned) {
        return nullptr;
    }
    return &_nodes[_owner[std::size_t(slot)]];
}

std::vector<ClusterNode> SlotMap::masters() const {
    // Marks only the indices that still own a slot. A master left slotless after a MOVED is
    // therefore omitted, and the output keeps _nodes order.
    std::vector<bool> serving(_nodes.size(), false);
    for (const std::uint16_t owner : _owner) {
        if (owner != unassigned) {
            serving[owner] = true;
        }
    }
    std::vector<ClusterNode> out;
    for (std::size_t i = 0; i < _nodes.size(); ++i) {
        if (serving[i]) {
            out.push_back(_nodes[i]);
        }
    }
    return out;
}

bool SlotMap::complete() const {
    return std::ranges::none_of(_owner, [](std::uint16_t owner) { return owner == unassigned; });
}

void SlotMap::follow(const Redirection &redirection) {
    // ASK is a detour for a single command, so the slot keeps its current owner.
    if (redirection.kind != Redirection::Kind::Moved) {
        return;
    }
    if (redirection.slot < 0 || redirection.slot >= clusterSlots) {
        throw SlotMapError("cannot follow a redirection to slot " +
                           std::to_string(redirection.slot));
    }
    // Nodes are matched by host and port. A new master is appended, and an old one keeps its index
    // even if it no longer owns any slots.
    auto node = std::ranges::find(_nodes, redirection.node);
    if (node == _nodes.end()) {
        _nodes.push_back(redirection.node);
        node = _nodes.end() - 1;
    }
    _owner[std::size_t(redirection.slot)] = static_cast<std::uint16_t>(node - _nodes.begin());
    _stale = true;
}

void SlotMap::assign(int first, int last, const ClusterNode &master, std::string_view what) {
    auto node = std::ranges::find(_nodes, master);
    if (node == _nodes.end()) {
        _nodes.push_back(master);
        node = _nodes.end() - 1;
    }
    const auto index = static_cast<std::uint16_t>(node - _nodes.begin());
    // Any slot that already has an owner throws. Overlapping ranges in either reply are therefore
    // refused, and the half-built map is thrown away with the exception.
    for (int slot = first; slot <= last; ++slot) {
        if (_owner[std::size_t(slot)] != unassigned) {
            refuse(what, "slot " + std::to_string(slot) + " is listed twice");
        }
        _owner[std::size_t(slot)] = index;
    }
}

} // namespace dovrel::relay
