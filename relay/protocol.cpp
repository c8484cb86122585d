#include "relay/protocol.h"

#include "relay/huge_pages.h"

#include <algorithm>
#include <boost/json.hpp>
#include <openssl/sha.h>

namespace dovrel::relay {

namespace json = boost::json;

namespace {

HugePageResource hugePages; // stateless; shared by every thread

/// Copies a (possibly very large) parsed member into a string of its own.
void copyInto(std::string &target, std::string_view text) {
    target.reserve(text.size());
    adviseHugePages(target.data(), target.capacity());
    target.assign(text.data(), text.size());
}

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

std::optional<Micros> beforeOf(const json::object &object) {
    const auto *before = object.if_contains("before");
    if (!before || !before->is_string()) {
        return std::nullopt;
    }
    const auto &text = before->get_string();
    return parseTimestamp(std::string_view(text.data(), text.size()));
}

ClientMessage parseClip(const json::object &object) {
    const auto *clip = object.if_contains("clip");
    if (!clip || !clip->is_object()) {
        return RefusedClip{};
    }
    const auto &map = clip->get_object();
    std::optional<std::string> hash;
    if (const auto *value = map.if_contains("hash"); value && value->is_string()) {
        const auto &text = value->get_string();
        if (isClipHash(std::string_view(text.data(), text.size()))) {
            hash = std::string(text.data(), text.size());
        }
    }
    if (!hash) {
        return RefusedClip{};
    }
    ClipMessage message;
    for (std::size_t i = 0; i < clipMembers.size(); ++i) {
        const auto *value = map.if_contains(clipMembers[i]);
        if (!value || !value->is_string()) {
            return RefusedClip{hash};
        }
        const auto &text = value->get_string();
        copyInto(message.fields[i], std::string_view(text.data(), text.size()));
    }
    const auto *resend = object.if_contains("resend");
    message.resend = resend && resend->is_bool() && resend->get_bool();
    return message;
}

void appendQuoted(std::string &out, std::string_view text) {
    // Clip fields (base64, names) almost never need escaping; copying them straight
    // saves a temporary copy of what can be a 64 MB ciphertext. What needs escaping
    // is exactly what the JSON serializer escapes: quote, backslash, control characters.
    const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (plain) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    out += json::serialize(json::string_view(text.data(), text.size()));
}

} // namespace

ClientMessage parseClientMessage(std::string_view frame) {
    // The parsed value lives only until its members are copied out: a small message
    // is parsed without a single heap allocation.
    unsigned char scratch[4096];
    json::monotonic_resource resource(scratch, sizeof scratch, &hugePages);
    // What json::parse does, with the parser's own growing buffers on huge pages too.
    unsigned char parserScratch[4096];
    json::parser parser(&hugePages, {}, parserScratch, sizeof parserScratch);
    parser.reset(&resource);
    json::error_code ec;
    parser.write(json::string_view(frame.data(), frame.size()), ec);
    if (ec) {
        return MalformedMessage{};
    }
    const json::value value = parser.release();
    if (ec || !value.is_object()) {
        return MalformedMessage{};
    }
    const auto &object = value.get_object();
    const auto *type = object.if_contains("type");
    if (!type || !type->is_string()) {
        return MalformedMessage{};
    }
    const auto &name = type->get_string();
    if (name == "join") {
        const auto *room = object.if_contains("room");
        if (!room || !room->is_string()) {
            return MalformedMessage{};
        }
        return JoinMessage{std::string(room->get_string().data(), room->get_string().size())};
    }
    if (name == "clip") {
        return parseClip(object);
    }
    if (name == "delete") {
        const auto *hashes = object.if_contains("hashes");
        const auto before = beforeOf(object);
        if (!hashes || !hashes->is_array() || !before) {
            return MalformedMessage{};
        }
        DeleteMessage message;
        message.before = *before;
        for (const auto &entry : hashes->get_array()) {
            if (!entry.is_string()) {
                return MalformedMessage{};
            }
            message.hashes.emplace_back(entry.get_string().data(), entry.get_string().size());
        }
        return message;
    }
    if (name == "clear") {
        const auto before = beforeOf(object);
        if (!before) {
            return MalformedMessage{};
        }
        return ClearMessage{*before};
    }
    return UnknownMessage{};
}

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
        if (start + 45 <= tail.size() && tail[start + 44] == '"' &&
            isClipHash(tail.substr(start, 44))) {
            return std::string(tail.substr(start, 44));
        }
    }
    return std::nullopt;
}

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

std::string roomTag(std::string_view roomId) {
    return std::string(roomId.substr(0, 8));
}

std::string encodeStoredClip(const ClipMessage &clip, Micros timestamp) {
    std::size_t size = 128;
    for (const auto &field : clip.fields) {
        size += field.size() + 16;
    }
    std::string out;
    out.reserve(size);
    adviseHugePages(out.data(), out.capacity());
    out += '{';
    for (std::size_t i = 0; i < clipMembers.size(); ++i) {
        out += '"';
        out += clipMembers[i];
        out += "\":";
        appendQuoted(out, clip.fields[i]);
        out += ',';
    }
    out += "\"timestamp\":\"";
    out += formatTimestamp(timestamp);
    out += "\"}";
    return out;
}

std::string encodeClipBroadcast(std::string_view storedClip) {
    std::string out;
    out.reserve(storedClip.size() + 24);
    adviseHugePages(out.data(), out.capacity());
    out += R"({"type":"clip","clip":)";
    out += storedClip;
    out += '}';
    return out;
}

std::string encodeHistory(const std::vector<std::string_view> &storedClips) {
    std::size_t size = 32;
    for (const auto &clip : storedClips) {
        size += clip.size() + 1;
    }
    std::string out;
    out.reserve(size);
    adviseHugePages(out.data(), out.capacity());
    out += R"({"type":"history","clips":[)";
    for (std::size_t i = 0; i < storedClips.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        out += storedClips[i];
    }
    out += "]}";
    return out;
}

std::string encodeHashMessage(std::string_view type, std::string_view hash) {
    std::string out = R"({"type":")";
    out += type;
    out += R"(","hash":)";
    appendQuoted(out, hash);
    out += '}';
    return out;
}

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
