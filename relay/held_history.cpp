/*
 * Builds a room's history message once, as a single JSON string, and records each clip's hash,
 * timestamp, offset and length within it. historyFor then derives copies for members that already
 * hold some clips: those clips become small reference objects, and every other clip's bytes are
 * copied straight from its recorded span without touching the store.
 */
#include "relay/held_history.h"

#include "relay/huge_pages.h"
#include "relay/wire_time.h"

#include <algorithm>
#include <string_view>

namespace dovrel::relay {

namespace {

constexpr std::string_view historyHead = R"({"type":"history","clips":[)";
constexpr std::string_view historyTail = "]}";

} // namespace

SharedHistory encodeHistory(const std::vector<StoredClip> &clips) {
    auto history = std::make_shared<EncodedHistory>();
    // The reservation counts head, tail and each body plus one byte, which covers the commas with
    // one byte to spare. For example, bodies of 10 and 20 bytes reserve head+tail+32, and
    // head+tail+31 bytes are written.
    std::size_t size = historyHead.size() + historyTail.size();
    for (const auto &clip : clips) {
        size += clip.body->size() + 1;
    }
    auto &out = history->text;
    out.reserve(size);
    adviseHugePages(out.data(), out.capacity());
    out += historyHead;
    history->entries.reserve(clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        // The offset is taken after the comma is appended, so each span starts at the clip's own
        // opening brace and holds no separator.
        history->entries.push_back(
            {clips[i].hash, clips[i].timestamp, out.size(), clips[i].body->size()});
        out += *clips[i].body;
    }
    out += historyTail;
    return history;
}

SharedMessage fullHistory(const SharedHistory &history) {
    return {history, &history->text};
}

SharedMessage historyFor(const SharedHistory &history, const std::vector<std::string> &held,
                         std::size_t &referenced) {
    referenced = 0;
    const auto isHeld = [&](const EncodedHistory::Entry &entry) {
        return std::find(held.begin(), held.end(), entry.hash) != held.end();
    };
    // When no held hash occurs in the history, nothing would change, so the shared full text is
    // returned and no copy is built.
    if (held.empty() || std::none_of(history->entries.begin(), history->entries.end(), isHeld)) {
        return fullHistory(history);
    }
    std::string out;
    out.reserve(history->text.size());
    out += historyHead;
    for (std::size_t i = 0; i < history->entries.size(); ++i) {
        const auto &entry = history->entries[i];
        if (i > 0) {
            out += ',';
        }
        if (isHeld(entry)) {
            // Hashes and timestamps are base64 and digits: nothing to escape.
            out += R"({"hash":")";
            out += entry.hash;
            out += R"(","timestamp":")";
            out += formatTimestamp(entry.timestamp);
            out += R"(","held":true})";
            ++referenced;
        } else {
            // The span is copied byte for byte, so the clip appears exactly as it does in the full
            // message.
            out.append(history->text, entry.offset, entry.size);
        }
    }
    out += historyTail;
    return std::make_shared<const std::string>(std::move(out));
}

} // namespace dovrel::relay
