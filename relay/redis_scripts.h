#pragma once

#include <string>
#include <string_view>

namespace dovrel::relay {

/// A Lua script the relay runs in Redis, and its digest: once the server knows the
/// script, only the digest is sent (EVALSHA).
struct RedisScript {
    std::string text;
    std::string sha;
};

/// The room scripts take the room's keys, all tagged with the room's id so that a Redis
/// Cluster keeps them in one slot, then the relay-wide ones:
///   KEYS[1] order    sorted set: hash -> timestamp
///   KEYS[2] clips    hash: hash -> clip without its timestamp
///   KEYS[3] meta     hash: last (timestamp), seq (last event), bytes, touched
///   KEYS[4] removed  sorted set of removed hashes, by removal time
///   KEYS[5] gone     hash: large clips evicted lately, kept while nodes still fetch them
///   KEYS[6] stored   relay-wide bytes stored, for the stored-bytes budget
///   KEYS[7] bytes    relay-wide hash: room -> its bytes as KEYS[6] counts them
///   KEYS[8] idle     relay-wide sorted set: room -> when its keys' lives were renewed
///   KEYS[9] held     (only when the relay waits for replicas) a list where the change's
///                    event waits, instead of being published at once
/// On a Redis Cluster KEYS[6..8] are those of the room's slot (shardScript sums them).
/// Each script's arguments and answer are described where it is defined.
extern const RedisScript appendScript;
extern const RedisScript removeScript;
extern const RedisScript clearScript;
extern const RedisScript snapshotScript;
/// KEYS: order, clips, gone. ARGV: hash. {timestamp, stem}, or {} when gone for good.
extern const RedisScript fetchScript;
/// KEYS: stored, bytes, idle. ARGV: idle cutoff age (µs), most rooms per call.
extern const RedisScript sweepScript;
/// On a cluster, run on each master: its slots' stored-bytes counters, and the sweep of
/// their idle rooms. ARGV: idle cutoff age (µs) or '' for none, most rooms per slot, the
/// slots' tags. {index of a tag from 1, bytes, ...} for the slots holding bytes.
extern const RedisScript shardScript;
/// KEYS: a room's held events (KEYS[9] above). ARGV: the room's channel. Publishes them
/// in order and forgets them; answers how many.
extern const RedisScript flushScript;

} // namespace dovrel::relay
