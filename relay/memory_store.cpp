/*
 * Keeps each room's clips in memory as a deque ordered oldest first, with a byte count per room
 * and a byte total for the whole store that every change updates. Every public method holds the
 * one mutex for its whole body. clearLocked is the shared body of clear and expire, so it expects
 * the mutex to be held already. put replaces any clip with the same hash and then evicts from the
 * front until the room fits its limits. remove, clear and expire delete clips and erase rooms left
 * empty. openStore chooses a store implementation from a spec string.
 */
#include "relay/memory_store.h"

#include "relay/sqlite_store.h"

#include <algorithm>

namespace dovrel::relay {

namespace {

// Equal strings always give equal keys, so comparing keys first only skips clips that cannot
// match; findClip still compares the strings, because two different hashes can share a key.
std::size_t keyOf(const std::string &hash) {
    return std::hash<std::string>{}(hash);
}

} // namespace

// Linear scan that returns the first match, or clips.end() when there is none; put keeps each hash
// at most once per room.
std::deque<MemoryStore::Kept>::iterator MemoryStore::Room::findClip(const std::string &hash) {
    const auto key = keyOf(hash);
    return std::find_if(clips.begin(), clips.end(), [&](const Kept &kept) {
        return kept.key == key && kept.clip.hash == hash;
    });
}

// Unlike _rooms[room] in put, this never creates a room; the pointer stays valid until that room
// is erased.
MemoryStore::Room *MemoryStore::find(const std::string &room) {
    const auto it = _rooms.find(room);
    return it == _rooms.end() ? nullptr : &it->second;
}

// Erasing the room invalidates any Room pointer into it, so callers run this only after they have
// finished using the entry.
void MemoryStore::dropIfEmpty(const std::string &room) {
    const auto it = _rooms.find(room);
    if (it != _rooms.end() && it->second.clips.empty()) {
        _rooms.erase(it);
    }
}

std::vector<StoredClip> MemoryStore::history(const std::string &room) {
    const std::lock_guard lock(_mutex);
    const Room *entry = find(room);
    std::vector<StoredClip> clips;
    if (entry) {
        clips.reserve(entry->clips.size());
        for (const auto &kept : entry->clips) {
            clips.push_back(kept.clip);
        }
    }
    return clips;
}

// Clips are kept in arrival order rather than timestamp order, so every clip is scanned: with
// timestamps 5, 9, 7 the result is 9.
std::optional<Micros> MemoryStore::lastTimestamp(const std::string &room) {
    const std::lock_guard lock(_mutex);
    const Room *entry = find(room);
    if (!entry || entry->clips.empty()) {
        return std::nullopt;
    }
    Micros last = entry->clips.front().clip.timestamp;
    for (const auto &kept : entry->clips) {
        last = std::max(last, kept.clip.timestamp);
    }
    return last;
}

bool MemoryStore::contains(const std::string &room, const std::string &hash) {
    const std::lock_guard lock(_mutex);
    Room *entry = find(room);
    return entry && entry->findClip(hash) != entry->clips.end();
}

std::size_t MemoryStore::put(const std::string &room, const StoredClip &clip,
                             const RoomLimits &limits) {
    const std::lock_guard lock(_mutex);
    // operator[] creates the room on a first put; before records its old byte count so the store
    // total can be adjusted by the difference.
    Room *entry = &_rooms[room];
    auto &clips = entry->clips;
    const std::uint64_t before = entry->bytes;
    // Putting a hash again removes the old copy first, so the clip moves to the newest position
    // and its bytes are not counted twice.
    if (const auto same = entry->findClip(clip.hash); same != clips.end()) {
        entry->bytes -= same->clip.body->size();
        clips.erase(same);
    }
    clips.push_back({keyOf(clip.hash), clip});
    entry->bytes += clip.body->size();
    std::size_t evicted = 0;
    // The size check keeps at least the new clip even when it alone exceeds maxBytes. With
    // maxClips 3 and clips A, B, C, putting D evicts A and returns 1; replacing B instead leaves
    // A, C, D and evicts nothing.
    while (clips.size() > 1 && (clips.size() > limits.maxClips || entry->bytes > limits.maxBytes)) {
        entry->bytes -= clips.front().clip.body->size();
        clips.pop_front();
        ++evicted;
    }
    // One adjustment by the difference covers the replaced clip, the added clip and every eviction
    // together.
    _totalBytes = _totalBytes - before + entry->bytes;
    return evicted;
}

DeleteResult MemoryStore::remove(const std::string &room, const std::vector<std::string> &hashes,
                                 Micros before) {
    const std::lock_guard lock(_mutex);
    DeleteResult result;
    Room *entry = find(room);
    if (!entry) {
        return result;
    }
    auto &clips = entry->clips;
    // A hash that appears twice in the request finds nothing on its second pass and is skipped;
    // removed lists hashes in request order.
    for (const auto &hash : hashes) {
        const auto it = entry->findClip(hash);
        if (it == clips.end()) {
            continue;
        }
        // Only clips strictly newer than before are kept; a timestamp equal to before is removed.
        if (it->clip.timestamp > before) {
            result.keptNewer = true;
            continue;
        }
        entry->bytes -= it->clip.body->size();
        _totalBytes -= it->clip.body->size();
        clips.erase(it);
        result.removed.push_back(hash);
    }
    dropIfEmpty(room);
    return result;
}

ClearResult MemoryStore::clear(const std::string &room, Micros before) {
    const std::lock_guard lock(_mutex);
    return clearLocked(room, before);
}

ClearResult MemoryStore::clearLocked(const std::string &room, Micros before) {
    ClearResult result;
    Room *entry = find(room);
    if (!entry) {
        return result;
    }
    auto &clips = entry->clips;
    // stable_partition preserves the order within both groups, so the kept clips stay oldest
    // first. Timestamps 1, 5, 3 with before 3 become 5, 1, 3, giving removed 2 and remaining 1.
    const auto kept = std::stable_partition(
        clips.begin(), clips.end(), [&](const Kept &k) { return k.clip.timestamp > before; });
    for (auto it = kept; it != clips.end(); ++it) {
        entry->bytes -= it->clip.body->size();
        _totalBytes -= it->clip.body->size();
    }
    // Counted before erase, which invalidates kept.
    result.removed = static_cast<std::size_t>(clips.end() - kept);
    clips.erase(kept, clips.end());
    result.remaining = clips.size();
    dropIfEmpty(room);
    return result;
}

std::size_t MemoryStore::expire(Micros cutoff) {
    const std::lock_guard lock(_mutex);
    // Room ids are copied first because clearLocked can erase rooms from _rooms, which would break
    // iteration over the map.
    std::vector<std::string> rooms;
    for (const auto &[id, room] : _rooms) {
        rooms.push_back(id);
    }
    std::size_t removed = 0;
    for (const auto &id : rooms) {
        // Passing cutoff - 1 turns clear's strict test into "older than cutoff": with cutoff 100,
        // a clip at 100 stays and a clip at 99 goes.
        removed += clearLocked(id, cutoff - 1).removed;
    }
    return removed;
}

std::uint64_t MemoryStore::roomBytes(const std::string &room) {
    const std::lock_guard lock(_mutex);
    const Room *entry = find(room);
    return entry ? entry->bytes : 0;
}

std::uint64_t MemoryStore::totalBytes() {
    const std::lock_guard lock(_mutex);
    return _totalBytes;
}

// Only the exact spec "memory" and the "sqlite:" prefix are accepted; substr(7) drops the
// seven-character prefix, so "sqlite:/data/r.db" opens "/data/r.db". Anything else throws
// StoreError.
std::unique_ptr<Store> openStore(const std::string &spec) {
    if (spec == "memory") {
        return std::make_unique<MemoryStore>();
    }
    if (spec.starts_with("sqlite:")) {
        return std::make_unique<SqliteStore>(spec.substr(7));
    }
    throw StoreError("unknown store: " + spec);
}

} // namespace dovrel::relay
