/*
 * Turns client frames into typed messages and builds the JSON text the relay stores and sends.
 * parseClientMessage drives boost::json's streaming basic_parser with MessageHandler, whose
 * callbacks track the nesting depth and the current key and keep only members the protocol knows.
 * result() then picks the message kind from what was kept, and a clip's large fields are moved out
 * afterwards by takeFieldsInto. Room tokens and clip hashes are checked by shape alone, room ids
 * are hex SHA-256 digests, and outgoing messages are built by concatenation, with appendQuoted
 * escaping only strings that need it. A stored clip is a stem ending in the open quote of
 * "timestamp", so the stamp can be added later by whichever store keeps it.
 */
#include "relay/protocol.h"

#include "relay/held_history.h"
#include "relay/huge_pages.h"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/sha.h>

namespace dovrel::relay {

namespace json = boost::json;

namespace {

/// Copies a (possibly very large) parsed member into a string of its own.
void copyInto(std::string &target, std::string_view text) {
    // Reserving first fixes the buffer's size before any byte is written, so the huge-page advice
    // covers the whole allocation and the assign that follows fits in it.
    target.reserve(text.size());
    adviseHugePages(target.data(), target.capacity());
    target.assign(text.data(), text.size());
}

// 32 bytes in base64 take 43 characters plus one padding '=', so 44 characters ending in '=' is
// the only length accepted. Only the first 43 are checked against the alphabet, which is "-" and
// "_" in the url-safe form and "+" and "/" in the standard one.
bool isBase64Body(std::string_view text, bool urlSafe) {
    if (text.size() != 44 || text.back() != '=') {
        return false;
    }
    for (std::size_t i = 0; i < 43; ++i) {
        const char c = text[i];
        const bool common =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        const bool extra = urlSafe ? (c == '-' || c == '_') : (c == '+' || c == '/');
        if (!common && !extra) {
            return false;
        }
    }
    return true;
}

/// Builds a client message while the JSON goes by, keeping only the members the
/// protocol knows, each checked for its shape as it arrives. Nothing else is kept:
/// a frame of a million numbers or deeply nested junk costs time, never memory.
class MessageHandler {
public:
    // Every size limit is set to the maximum so the parser itself never refuses a frame for size;
    // the handler bounds what it keeps.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(json::error_code &) { return true; }
    bool on_document_end(json::error_code &) { return true; }
    bool on_object_begin(json::error_code &ec) { return beginContainer(true, ec); }
    bool on_object_end(std::size_t, json::error_code &) { return endContainer(); }
    bool on_array_begin(json::error_code &ec) { return beginContainer(false, ec); }
    bool on_array_end(std::size_t, json::error_code &) { return endContainer(); }
    // A key split across input pieces arrives in parts; total counts the key's bytes so far,
    // including this part, which is how appendKey tells the first piece.
    bool on_key_part(json::string_view part, std::size_t total, json::error_code &) {
        appendKey(part, total);
        return true;
    }
    bool on_key(json::string_view part, std::size_t total, json::error_code &) {
        appendKey(part, total);
        return true;
    }
    bool on_string_part(json::string_view part, std::size_t total, json::error_code &ec) {
        return stringPart(part, total, false, ec);
    }
    bool on_string(json::string_view part, std::size_t total, json::error_code &ec) {
        return stringPart(part, total, true, ec);
    }
    bool on_number_part(json::string_view, json::error_code &) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code &ec) { return scalar(ec); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code &ec) { return scalar(ec); }
    bool on_double(double, json::string_view, json::error_code &ec) { return scalar(ec); }
    // "resend" counts only as a top-level boolean outside skipped containers; a boolean anywhere
    // else is treated like any other scalar and spoils the member it stands in.
    bool on_bool(bool value, json::error_code &ec) {
        if (_depth == 1 && !ignoring() && _key == "resend") {
            _resend = value;
            return true;
        }
        return scalar(ec);
    }
    bool on_null(json::error_code &ec) { return scalar(ec); }
    bool on_comment_part(json::string_view, json::error_code &) { return true; }
    bool on_comment(json::string_view, json::error_code &) { return true; }

    // A frame without a usable "type" is malformed, and an unrecognised type is UnknownMessage. A
    // join needs only a "room" string here. A delete needs a Good hash list and a "before" that
    // parseTimestamp accepts; a clear needs only the latter. A clip comes back with empty fields.
    [[nodiscard]] ClientMessage result() const {
        if (!_type) {
            return MalformedMessage{};
        }
        if (*_type == "join") {
            if (!_room) {
                return MalformedMessage{};
            }
            return JoinMessage{*_room, _heldList};
        }
        if (*_type == "clip") {
            return clip();
        }
        if (*_type == "delete") {
            const auto before = beforeTime();
            if (_hashes != Shape::Good || !before) {
                return MalformedMessage{};
            }
            return DeleteMessage{_hashList, *before};
        }
        if (*_type == "clear") {
            const auto before = beforeTime();
            if (!before) {
                return MalformedMessage{};
            }
            return ClearMessage{*before};
        }
        return UnknownMessage{};
    }

    /// Consumes the clip's fields: they can be large, and are not needed twice.
    void takeFieldsInto(ClipMessage &message) {
        // Dereferences every field, so it may run only after result() returned a ClipMessage,
        // which clip() gives only when all seven are present; the handler's fields are left
        // moved-from.
        for (std::size_t i = 0; i < clipMembers.size(); ++i) {
            message.fields[i] = std::move(*_fields[i]);
        }
    }

private:
    // Absent: the member never appeared. Good: a container of the right kind that nothing inside
    // has spoiled yet. Bad: it had the wrong kind, a bad entry, or too many entries.
    enum class Shape { Absent, Good, Bad };
    // Longer keys and short members cannot be anything the protocol knows.
    static constexpr std::size_t maxKeyBytes = 32;
    // A clip hash is 44 bytes, so hash entries, "type", "room" and "before" all fit in 64; longer
    // values end up as a single NUL byte in stringPart.
    static constexpr std::size_t maxShortBytes = 64;

    int _depth = 0;
    int _ignoreFrom = 0; // depth of the outermost container being skipped; 0: none
    // Which recognised depth-2 container is open; all three drop back to false when the depth
    // returns to 1.
    bool _inClip = false;
    bool _inHashes = false;
    bool _inHeld = false;
    std::string _key;
    std::string *_target = nullptr; // where the string going by is kept
    // Byte cap for the string going by: maxShortBytes, except for a clip field, which is
    // unbounded.
    std::size_t _targetMax = 0;
    // Set once the cap is passed; later pieces of the same string are then dropped.
    bool _targetOverflow = false;

    std::optional<std::string> _type;
    std::optional<std::string> _room;
    std::optional<std::string> _before;
    bool _resend = false;
    Shape _hashes = Shape::Absent;
    std::vector<std::string> _hashList;
    // A join's "held" list is advice: entries that are not clip hashes, and those past
    // maxHeldHashes, are left out, and the join goes on with what remains.
    std::vector<std::string> _heldList;
    Shape _clip = Shape::Absent;
    // Indexed as clipMembers. Cleared each time a "clip" object opens, so with a repeated "clip"
    // member only the last one's fields count.
    std::array<std::optional<std::string>, clipMembers.size()> _fields;

    [[nodiscard]] bool ignoring() const { return _ignoreFrom != 0; }

    // An absent or unparsable "before" gives nothing, which makes a delete or clear malformed.
    [[nodiscard]] std::optional<Micros> beforeTime() const {
        return _before ? parseTimestamp(*_before) : std::nullopt;
    }

    // Index 2 is "hash" in clipMembers. A clip that is missing, of the wrong shape, or whose hash
    // is not a clip hash is refused without a hash. One with a valid hash but any other field
    // missing is refused with it, so the client can be told which clip failed.
    [[nodiscard]] ClientMessage clip() const {
        if (_clip != Shape::Good) {
            return RefusedClip{};
        }
        const auto &hash = _fields[2];
        if (!hash || !isClipHash(*hash)) {
            return RefusedClip{};
        }
        for (const auto &field : _fields) {
            if (!field) {
                return RefusedClip{*hash};
            }
        }
        ClipMessage message;
        message.resend = _resend;
        return message; // the fields are moved in by takeFieldsInto
    }

    // total == part.size() marks the first piece of a new key. A key that grows past maxKeyBytes
    // becomes a lone NUL, and later pieces are appended after it, so it still matches nothing.
    // Example: a 40-byte key arriving whole gives 0 + 40 > 32, so "\0".
    void appendKey(json::string_view part, std::size_t total) {
        if (total == part.size()) {
            _key.clear();
        }
        if (_key.size() + part.size() <= maxKeyBytes) {
            _key.append(part.data(), part.size());
        } else {
            _key.assign(1, '\0'); // matches no member
        }
    }

    // Linear search over the seven names for the current key; nothing when the key names no clip
    // member.
    std::optional<std::size_t> clipField() const {
        for (std::size_t i = 0; i < clipMembers.size(); ++i) {
            if (clipMembers[i] == _key) {
                return i;
            }
        }
        return std::nullopt;
    }

    /// A value other than a string or container arrived where the key says.
    bool scalar(json::error_code &ec) {
        // A scalar at depth 0 means the frame is not an object at all. Reporting a syntax error
        // stops the parser, and parseClientMessage turns that into MalformedMessage.
        if (_depth == 0) {
            ec = json::error::syntax; // not an object
            return false;
        }
        if (ignoring()) {
            return true;
        }
        // At depth 1 the scalar is itself the value of a top-level member; deeper, it is an entry
        // of the clip object or of a list.
        spoil(_depth == 1);
        return true;
    }

    /// A value of a kind the message does not allow where it stands: the top-level
    /// member, clip field or hash list it belongs to is spoiled.
    void spoil(bool topLevelMember) {
        if (topLevelMember) {
            markWrongShape();
        } else if (_inClip) {
            if (const auto field = clipField()) {
                _fields[*field].reset();
            }
        } else if (_inHashes) {
            _hashes = Shape::Bad;
        }
    }

    // The member is forgotten as if absent, or marked Bad where absence and bad shape differ; any
    // other key is unknown and ignored. A "type" given first as a string and again as a number is
    // therefore dropped, and the frame becomes malformed.
    void markWrongShape() {
        if (_key == "type") {
            _type.reset();
        } else if (_key == "room") {
            _room.reset();
        } else if (_key == "before") {
            _before.reset();
        } else if (_key == "resend") {
            _resend = false;
        } else if (_key == "hashes") {
            _hashes = Shape::Bad;
        } else if (_key == "clip") {
            _clip = Shape::Bad;
        }
    }

    bool beginContainer(bool object, json::error_code &ec) {
        // A top-level array is refused like a top-level scalar.
        if (_depth == 0 && !object) {
            ec = json::error::syntax;
            return false;
        }
        ++_depth;
        // Depth 1 is the message object itself; inside a skipped container nothing more is looked
        // at.
        if (_depth == 1 || ignoring()) {
            return true;
        }
        // Only these three depth-2 containers are read. Reopening one starts it over, so a
        // repeated member keeps its last value.
        if (_depth == 2 && object && _key == "clip") {
            _clip = Shape::Good;
            _fields = {};
            _inClip = true;
            return true;
        }
        if (_depth == 2 && !object && _key == "hashes") {
            _hashes = Shape::Good;
            _hashList.clear();
            _inHashes = true;
            return true;
        }
        if (_depth == 2 && !object && _key == "held") {
            _heldList.clear();
            _inHeld = true;
            return true;
        }
        // Any other container spoils the member or entry it stands in and is skipped whole.
        // _ignoreFrom records its depth so endContainer knows when the skip ends. In "hashes" this
        // makes the list Bad; in "held" the entry is just skipped.
        spoil(_depth == 2);
        _ignoreFrom = _depth;
        return true;
    }

    bool endContainer() {
        // Only the container that began the skip ends it; inner containers closing at deeper
        // levels leave it set.
        if (_ignoreFrom == _depth) {
            _ignoreFrom = 0;
        }
        --_depth;
        if (_depth == 1) {
            _inClip = _inHashes = _inHeld = false;
        }
        return true;
    }

    // Picks where the starting string goes, or nowhere. Top-level strings fill "type", "room" or
    // "before"; a string given for "resend", "hashes" or "clip" spoils that member. Inside "clip"
    // only the seven known fields are kept. The 4097th entry of "hashes" makes the list Bad, while
    // "held" entries past maxHeldHashes are silently dropped.
    void beginString() {
        _target = nullptr;
        _targetMax = maxShortBytes;
        _targetOverflow = false;
        if (ignoring() || _depth == 0) {
            return;
        }
        if (_depth == 1) {
            if (_key == "type") {
                _target = &_type.emplace();
            } else if (_key == "room") {
                _target = &_room.emplace();
            } else if (_key == "before") {
                _target = &_before.emplace();
            } else {
                markWrongShape();
            }
        } else if (_inClip) {
            if (const auto field = clipField()) {
                _target = &_fields[*field].emplace();
                _targetMax = std::string::npos; // the frame limit bounds it
            }
        } else if (_inHashes) {
            if (_hashList.size() >= maxDeleteHashes) {
                _hashes = Shape::Bad;
            } else {
                _target = &_hashList.emplace_back();
            }
        } else if (_inHeld && _depth == 2 && _heldList.size() < maxHeldHashes) {
            _target = &_heldList.emplace_back();
        }
    }

    // Called for each piece of a string value; total == part.size() marks the first piece, when
    // the target is chosen.
    bool stringPart(json::string_view part, std::size_t total, bool last, json::error_code &ec) {
        if (_depth == 0) {
            ec = json::error::syntax;
            return false;
        }
        if (total == part.size()) {
            beginString();
        }
        if (_target && !_targetOverflow) {
            if (_target->size() + part.size() > _targetMax) {
                _targetOverflow = true;
            } else if (last && _target->empty()) {
                copyInto(*_target, std::string_view(part.data(), part.size()));
            } else {
                _target->append(part.data(), part.size());
            }
        }
        // At the end of the string an overflowed value becomes a lone NUL. A 70-byte "type"
        // therefore ends as "\0" and gives UnknownMessage, and a too-long hash entry fails
        // isClipHash. A bad hash spoils the whole delete list, while a bad "held" entry is simply
        // removed.
        if (last && _target) {
            if (_targetOverflow) {
                // Too long to be what the member holds: keep what cannot be mistaken
                // for a valid value.
                _target->assign(1, '\0');
            }
            if (_inHashes && !isClipHash(*_target)) {
                _hashes = Shape::Bad;
            }
            if (_inHeld && !isClipHash(*_target)) {
                _heldList.pop_back();
            }
            _target = nullptr;
        }
        return true;
    }
};

void appendQuoted(std::string &out, std::string_view text) {
    // Clip fields (base64, names) almost never need escaping; copying them straight
    // saves a temporary copy of what can be a 64 MB ciphertext. What needs escaping
    // is exactly what the JSON serializer escapes: quote, backslash, control characters.
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    // A device name holding a quote, for example, takes the serializer path and comes out quoted
    // with the quote escaped; other text is wrapped in quotes as it stands.
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += json::serialize(json::string_view(text.data(), text.size()));
}

} // namespace

// more=false tells the parser the frame is complete. A parse error, bytes left after the value, or
// an unfinished document gives MalformedMessage. The clip fields are moved out only after
// result(), which is const and returns them empty.
ClientMessage parseClientMessage(std::string_view frame) {
    json::basic_parser<MessageHandler> parser(json::parse_options{});
    json::error_code ec;
    const auto used = parser.write_some(false, frame.data(), frame.size(), ec);
    if (ec || used != frame.size() || !parser.done()) {
        return MalformedMessage{};
    }
    auto message = parser.handler().result();
    if (auto *clip = std::get_if<ClipMessage>(&message)) {
        parser.handler().takeFieldsInto(*clip);
    }
    return message;
}

// Room tokens use the url-safe alphabet and clip hashes the standard one; both are 44 characters
// ending in '='.
bool isRoomToken(std::string_view text) {
    return isBase64Body(text, true);
}

bool isClipHash(std::string_view text) {
    return isBase64Body(text, false);
}

std::optional<std::string> hashFromTail(std::string_view tail) {
    constexpr std::string_view key = "\"hash\":\"";
    // The last occurrence: a ciphertext is base64 and cannot contain the key, but the
    // cut at the start of the tail could leave a partial one.
    for (auto pos = tail.rfind(key); pos != std::string_view::npos;
         pos = pos == 0 ? std::string_view::npos : tail.rfind(key, pos - 1)) {
        const auto start = pos + key.size();
        // start + 45 <= size means the 44 hash characters and the closing quote all lie inside the
        // tail. A match cut short at the tail's end, or one not followed by a clip hash, is
        // skipped, and the search goes on at earlier occurrences until position 0.
        if (start + 45 <= tail.size() && tail[start + 44] == '"' &&
            isClipHash(tail.substr(start, 44))) {
            return std::string(tail.substr(start, 44));
        }
    }
    return std::nullopt;
}

// The 32-byte digest becomes 64 lowercase hex digits, high nibble first: a byte 0xA7 gives "a7".
std::string roomIdOf(std::string_view token) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(token.data()), token.size(), digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    id.reserve(2 * SHA256_DIGEST_LENGTH);
    for (unsigned char byte : digest) {
        id += hex[byte >> 4];
        id += hex[byte & 0xF];
    }
    return id;
}

// An id shorter than 8 characters is returned whole.
std::string roomTag(std::string_view roomId) {
    return std::string(roomId.substr(0, 8));
}

// Gives the same text as encodeClipStem followed by finishStoredClip. The stem ends at the opening
// quote of the "timestamp" value, and the stamp and closing quote and brace complete it.
std::string encodeStoredClip(const ClipMessage &clip, Micros timestamp) {
    std::string out = encodeClipStem(clip);
    out += formatTimestamp(timestamp);
    out += "\"}";
    return out;
}

std::string finishStoredClip(std::string_view stem, Micros timestamp) {
    std::string out;
    // Reserves the stem plus clipStemSuffixBytes for the timestamp text and the closing quote and
    // brace, before the huge-page advice is given.
    out.reserve(stem.size() + clipStemSuffixBytes);
    adviseHugePages(out.data(), out.capacity());
    out += stem;
    out += formatTimestamp(timestamp);
    out += "\"}";
    return out;
}

std::string encodeClipStem(const ClipMessage &clip) {
    // Estimates the size as 128 bytes plus each field with 16 more. "ciphertext" in quotes with
    // colon, empty quotes and comma is exactly 16 bytes. A field that needs escaping can outgrow
    // the estimate, and the string then grows past the advised buffer.
    std::size_t size = 128;
    for (const auto &field : clip.fields) {
        size += field.size() + 16;
    }
    std::string out;
    out.reserve(size);
    adviseHugePages(out.data(), out.capacity());
    out += '{';
    // Members go out in clipMembers order, each followed by a comma, because "timestamp" always
    // comes last.
    for (std::size_t i = 0; i < clipMembers.size(); ++i) {
        out += '"';
        out += clipMembers[i];
        out += "\":";
        appendQuoted(out, clip.fields[i]);
        out += ',';
    }
    out += "\"timestamp\":\"";
    return out;
}

std::string encodeClipBroadcast(std::string_view storedClip) {
    std::string out;
    // The prefix is 22 bytes and the closing brace 1, so the 24 reserved cover the 23 added.
    out.reserve(storedClip.size() + 24);
    adviseHugePages(out.data(), out.capacity());
    out += R"({"type":"clip","clip":)";
    out += storedClip;
    out += '}';
    return out;
}

// type is written as given, unescaped, so it must hold no quote, backslash or control character;
// the hash goes through appendQuoted.
std::string encodeHashMessage(std::string_view type, std::string_view hash) {
    std::string out = R"({"type":")";
    out += type;
    out += R"(","hash":)";
    appendQuoted(out, hash);
    out += '}';
    return out;
}

// An empty list gives {"type":"deleted","hashes":[]}.
std::string encodeDeleted(const std::vector<std::string> &hashes) {
    std::string out = R"({"type":"deleted","hashes":[)";
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        appendQuoted(out, hashes[i]);
    }
    out += "]}";
    return out;
}

std::string encodeCleared() {
    return R"({"type":"cleared"})";
}

} // namespace dovrel::relay
