#pragma once

#include "relay/store.h"

#include <memory>
#include <string>
#include <vector>

namespace dovrel::relay {

/// The most fingerprints a join may list as already held. Twenty full-length hashes
/// and the room token still fit in the 1,024 bytes a relay reads before a join; later
/// entries are ignored, and those clips are sent in full.
inline constexpr std::size_t maxHeldHashes = 20;

/// A room's "history" message as sent to a member that holds none of it, with where each
/// clip sits in it: a join that names clips its device already holds gets a copy with
/// those clips replaced by references, cut from this text without reading the store again.
struct EncodedHistory {
    struct Entry {
        std::string hash;
        Micros timestamp = 0;
        std::size_t offset = 0; ///< of the clip object in `text`
        std::size_t size = 0;
    };
    std::string text;
    std::vector<Entry> entries; ///< oldest first, as in `text`
};

using SharedHistory = std::shared_ptr<const EncodedHistory>;
/// An encoded message, built once and shared by every receiver.
using SharedMessage = std::shared_ptr<const std::string>;

[[nodiscard]] SharedHistory encodeHistory(const std::vector<StoredClip> &clips);

/// The full message, sharing the history's text.
[[nodiscard]] SharedMessage fullHistory(const SharedHistory &history);

/// What a member that holds the `held` clips is sent: each of them as
/// {"hash","timestamp","held":true}, in its place, and every other clip in full. The
/// shared full message when none of them is in the history. `referenced` counts the
/// clips replaced.
[[nodiscard]] SharedMessage historyFor(const SharedHistory &history,
                                       const std::vector<std::string> &held,
                                       std::size_t &referenced);

} // namespace dovrel::relay
