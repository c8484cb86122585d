#pragma once

#include "relay/wire_time.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrel::relay {

/// The clip members a client sends, in the order they go back out.
inline constexpr std::array<std::string_view, 7> clipMembers = {
    "ciphertext", "iv", "hash", "source", "device", "kind", "mime"};

struct JoinMessage {
    std::string room;
    /// Fingerprints of clips the device holds sealed already ("held"); see held_history.h.
    std::vector<std::string> held;
};

struct ClipMessage {
    bool resend = false;
    std::array<std::string, 7> fields; ///< in clipMembers order
    [[nodiscard]] const std::string &hash() const { return fields[2]; }
};

/// A "clip" message the relay refuses; the hash is set when the client can be told.
struct RefusedClip {
    std::optional<std::string> hash;
};

struct DeleteMessage {
    std::vector<std::string> hashes;
    Micros before = 0;
};

struct ClearMessage {
    Micros before = 0;
};

struct UnknownMessage {};

/// Not JSON, not an object, or a known type with members of the wrong shape.
struct MalformedMessage {};

using ClientMessage = std::variant<JoinMessage, ClipMessage, RefusedClip, DeleteMessage,
                                   ClearMessage, UnknownMessage, MalformedMessage>;

/// The most hashes a "delete" may list, whatever the room's limits; a longer list is
/// malformed.
inline constexpr std::size_t maxDeleteHashes = 4096;

/// Parses a frame without building a tree of it: only the members the protocol knows
/// are kept, and only when they have the expected shape. A "delete" whose hashes are
/// not all clip hashes is malformed.
[[nodiscard]] ClientMessage parseClientMessage(std::string_view frame);

/// 43 base64url characters and "=": what a room token looks like.
[[nodiscard]] bool isRoomToken(std::string_view text);

/// 43 standard base64 characters and "=": a 32-byte fingerprint.
[[nodiscard]] bool isClipHash(std::string_view text);

/// Finds the clip hash in the last bytes of a message too large to read whole; the
/// hash member follows the ciphertext, so it survives in the tail.
[[nodiscard]] std::optional<std::string> hashFromTail(std::string_view tail);

/// Rooms are known by the SHA-256 of their token, in hex; the token itself is never kept.
[[nodiscard]] std::string roomIdOf(std::string_view token);

/// What a log line may show of a room: the first 8 hex digits of its id.
[[nodiscard]] std::string roomTag(std::string_view roomId);

/// The clip object as stored and sent: the seven members, then "timestamp".
[[nodiscard]] std::string encodeStoredClip(const ClipMessage &clip, Micros timestamp);

/// The stored clip up to its timestamp: a shared store keeps this and stamps the clip
/// itself; `finishStoredClip` gives the same text as `encodeStoredClip`.
[[nodiscard]] std::string encodeClipStem(const ClipMessage &clip);
[[nodiscard]] std::string finishStoredClip(std::string_view stem, Micros timestamp);
/// What `finishStoredClip` adds to a stem.
inline constexpr std::size_t clipStemSuffixBytes = 29;

[[nodiscard]] std::string encodeClipBroadcast(std::string_view storedClip);
[[nodiscard]] std::string encodeHashMessage(std::string_view type, std::string_view hash);
[[nodiscard]] std::string encodeDeleted(const std::vector<std::string> &hashes);
[[nodiscard]] std::string encodeCleared();

} // namespace dovrel::relay
