#include "relay/redis_scripts.h"

#include <openssl/evp.h>

namespace dovrel::relay {

namespace {

std::string sha1Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

RedisScript script(std::string text) {
    auto sha = sha1Hex(text);
    return {std::move(text), std::move(sha)};
}

// Numbers go into and out of the scripts as decimal text: Lua's numbers are doubles,
// exact for microsecond timestamps, and "%.0f" prints them without an exponent.
//
// What a script costs Redis is mostly the commands it runs on the room's structures.
// So the room's counters are read in one HMGET and written in
// one HSET, and the keys' lives (EXPIRE) and the idle-room index are renewed only now
// and then ("touched"), not on every clip: keys live the history's age plus that
// interval, and the sweep waits as long, so neither acts before the history's age has
// passed since the room's last change.
//
// The relay-wide count of stored bytes changes only when a room's bytes do, and each
// room's entry there ("bytes" hash) is what lets the count be put right when the room's
// keys expired unseen.
constexpr std::string_view prelude = R"(
local order, clips, meta, removed, gone = KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5]
local storedKey, roomBytesKey, idleKey = KEYS[6], KEYS[7], KEYS[8]
local room = string.match(order, '{(.-)}')
local function fmt(n) return string.format('%.0f', n) end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local m = redis.call('HMGET', meta, 'last', 'seq', 'bytes', 'touched')
local last, lastSeq = tonumber(m[1] or '0'), tonumber(m[2] or '0')
local bytes, recorded = tonumber(m[3] or '0'), tonumber(m[3] or '0')
if not m[3] then
  -- Keys expired unseen (then the room holds nothing), or kept by an older relay.
  recorded = tonumber(redis.call('HGET', roomBytesKey, room) or '0')
  if m[1] or m[2] then bytes = recorded end
end
local function settle(total, refresh, keyTtl)
  if bytes ~= recorded then
    total = redis.call('INCRBY', storedKey, fmt(bytes - recorded))
    if bytes > 0 then
      redis.call('HSET', roomBytesKey, room, fmt(bytes))
    else
      redis.call('HDEL', roomBytesKey, room)
    end
  elseif not total then
    total = redis.call('GET', storedKey) or '0'
  end
  if bytes == 0 then
    redis.call('ZREM', idleKey, room)
  elseif refresh then
    redis.call('ZADD', idleKey, fmt(now), room)
  end
  if refresh then
    for _, key in ipairs({order, clips, meta}) do redis.call('EXPIRE', key, keyTtl) end
  end
  return fmt(tonumber(total))
end
local function nextSeq() return math.max(now, lastSeq + 1) end
-- With KEYS[9] the event waits there until the relay has seen the change reach the
-- replicas it asked for (WAIT); flushScript then sends it, with any before it, in order.
local function announce(channel, keyTtl, payload)
  if KEYS[9] then
    redis.call('RPUSH', KEYS[9], payload)
    redis.call('EXPIRE', KEYS[9], keyTtl)
  else
    redis.call('SPUBLISH', channel, payload)
  end
end
local function bury(hash, tombstoneTtl, maxTombstones, keyTtl)
  redis.call('ZADD', removed, fmt(now), hash)
  redis.call('ZREMRANGEBYSCORE', removed, '-inf', '(' .. fmt(now - tombstoneTtl))
  redis.call('ZREMRANGEBYRANK', removed, 0, -(maxTombstones + 1))
  redis.call('EXPIRE', removed, keyTtl)
end
)";

// ARGV: hash, stem, resend, max clips, max bytes, stem suffix bytes, history TTL (µs),
// tombstone TTL (µs), channel, largest stem sent in the event, key TTL (s), stored-bytes
// budget, renewal interval (µs), how long an evicted large clip stays fetchable (s), the
// bytes stored beside what KEYS[6] counts (on a cluster, the other slots' counters).
// Returns {'1', timestamp, event, stored bytes}; {'0'} for a resend of a clip stored or
// removed lately; {'2'} when the budget leaves no room for it.
//
// A clip larger than the event carries is fetched by every other node after it hears
// the event; if the room evicts it first, it stays under "gone" for a while, so that
// the fetch still finds it and those nodes' members receive what this node's did.
constexpr std::string_view appendBody = R"(
local hash, stem, suffix = ARGV[1], ARGV[2], tonumber(ARGV[6])
local inlineLimit = tonumber(ARGV[10])
if ARGV[3] == '1' then
  if redis.call('ZSCORE', order, hash) then return {'0'} end
  local at = redis.call('ZSCORE', removed, hash)
  if at and tonumber(at) >= now - tonumber(ARGV[8]) then return {'0'} end
end
local size = #stem + suffix
local maxClips, maxBytes = tonumber(ARGV[4]), tonumber(ARGV[5])
-- Past the relay-wide budget no room grows, but a room may still cycle through what
-- it already holds.
local stored = redis.call('GET', storedKey) or '0'
local total = tonumber(stored) - recorded + bytes + tonumber(ARGV[15] or '0')
local budget = tonumber(ARGV[12])
if total + size > budget then
  maxBytes = math.min(maxBytes, bytes + math.max(0, budget - total))
  if size > maxBytes then return {'2'} end
end
-- A room that held nothing had its keys made afresh: they need a life at once.
local refresh = bytes == 0 or not m[4] or now - tonumber(m[4]) >= tonumber(ARGV[13])
-- Clips past the history's age go now and then, as a single node's expiry does; until
-- then a join does not receive them.
if refresh then
  local aged = redis.call('ZRANGEBYSCORE', order, '-inf', '(' .. fmt(now - tonumber(ARGV[7])))
  for _, old in ipairs(aged) do bytes = bytes - redis.call('HSTRLEN', clips, old) - suffix end
  for first = 1, #aged, 1000 do
    local batch = {unpack(aged, first, math.min(#aged, first + 999))}
    redis.call('ZREM', order, unpack(batch))
    redis.call('HDEL', clips, unpack(batch))
  end
end
local stampText = fmt(math.max(now, last + 1))
if redis.call('ZADD', order, stampText, hash) == 0 then
  bytes = bytes - redis.call('HSTRLEN', clips, hash) - suffix -- replaced
end
redis.call('HSET', clips, hash, stem)
bytes = bytes + size
local count = redis.call('ZCARD', order)
while count > 1 and (count > maxClips or bytes > maxBytes) do
  local oldest = redis.call('ZPOPMIN', order)
  local length = redis.call('HSTRLEN', clips, oldest[1])
  if length > inlineLimit then
    redis.call('HSET', gone, oldest[1],
      fmt(tonumber(oldest[2])) .. '\n' .. redis.call('HGET', clips, oldest[1]))
    redis.call('EXPIRE', gone, ARGV[14])
  end
  redis.call('HDEL', clips, oldest[1])
  bytes = bytes - length - suffix
  count = count - 1
end
-- Each number is printed once: string.format is a fair share of the script's time.
local seqText, nowText = fmt(nextSeq()), fmt(now)
if refresh then
  redis.call('HSET', meta, 'last', stampText, 'seq', seqText, 'bytes', fmt(bytes), 'touched', nowText)
else
  redis.call('HSET', meta, 'last', stampText, 'seq', seqText, 'bytes', fmt(bytes))
end
stored = settle(stored, refresh, ARGV[11])
local carried = ''
if #stem <= inlineLimit then carried = stem end
announce(ARGV[9], ARGV[11],
  'p\n' .. seqText .. '\n' .. nowText .. '\n' .. stampText .. '\n' .. hash .. '\n' .. carried)
return {'1', stampText, seqText, stored}
)";

// ARGV: before (µs), tombstone TTL (µs), max tombstones, channel, stem suffix bytes,
// key TTL (s), tombstone key TTL (s), hashes...
constexpr std::string_view removeBody = R"(
local before, suffix = tonumber(ARGV[1]), tonumber(ARGV[5])
local gone, keptNewer = {}, '0'
for i = 8, #ARGV do
  local hash = ARGV[i]
  local score = redis.call('ZSCORE', order, hash)
  if score then
    if tonumber(score) > before then
      keptNewer = '1'
    else
      bytes = bytes - redis.call('HSTRLEN', clips, hash) - suffix
      redis.call('ZREM', order, hash)
      redis.call('HDEL', clips, hash)
      bury(hash, tonumber(ARGV[2]), tonumber(ARGV[3]), ARGV[7])
      gone[#gone + 1] = hash
    end
  end
end
if #gone == 0 then return {'0', keptNewer, gone, '0'} end
local seq = nextSeq()
redis.call('HSET', meta, 'seq', fmt(seq), 'bytes', fmt(bytes), 'touched', fmt(now))
local stored = settle(nil, true, ARGV[6])
announce(ARGV[4], ARGV[6], 'd\n' .. fmt(seq) .. '\n' .. fmt(now) .. '\n' .. table.concat(gone, '\n'))
return {fmt(seq), keptNewer, gone, stored}
)";

// ARGV: before (µs), tombstone TTL (µs), max tombstones, channel, stem suffix bytes,
// key TTL (s), tombstone key TTL (s).
constexpr std::string_view clearBody = R"(
local before, suffix = ARGV[1], tonumber(ARGV[5])
for _, hash in ipairs(redis.call('ZRANGEBYSCORE', order, '-inf', before)) do
  bytes = bytes - redis.call('HSTRLEN', clips, hash) - suffix
  redis.call('HDEL', clips, hash)
  bury(hash, tonumber(ARGV[2]), tonumber(ARGV[3]), ARGV[7])
end
redis.call('ZREMRANGEBYSCORE', order, '-inf', before)
local remaining = redis.call('ZCARD', order)
local seq = nextSeq()
redis.call('HSET', meta, 'seq', fmt(seq), 'bytes', fmt(bytes), 'touched', fmt(now))
local stored = settle(nil, true, ARGV[6])
announce(ARGV[4], ARGV[6], 'c\n' .. fmt(seq) .. '\n' .. fmt(now) .. '\n' .. remaining)
return {fmt(seq), stored}
)";

// ARGV: history TTL (µs). Returns the last event number, then hash, timestamp, stem
// for each clip, oldest first.
constexpr std::string_view snapshotBody = R"(
local out = {fmt(lastSeq)}
local ids = redis.call('ZRANGEBYSCORE', order, fmt(now - tonumber(ARGV[1])), '+inf', 'WITHSCORES')
-- The stems in batches: one call each, within what unpack takes at once.
for first = 1, #ids, 2000 do
  local names = {}
  for i = first, math.min(#ids, first + 1999), 2 do names[#names + 1] = ids[i] end
  local stems = redis.call('HMGET', clips, unpack(names))
  for j, name in ipairs(names) do
    out[#out + 1] = name
    out[#out + 1] = ids[first + 2 * j - 1]
    out[#out + 1] = stems[j] or ''
  end
end
return out
)";

constexpr std::string_view fetchText = R"(
local order, clips, gone = KEYS[1], KEYS[2], KEYS[3]
local score = redis.call('ZSCORE', order, ARGV[1])
if score then return {score, redis.call('HGET', clips, ARGV[1])} end
local kept = redis.call('HGET', gone, ARGV[1])
if not kept then return {} end
local cut = string.find(kept, '\n', 1, true)
return {string.sub(kept, 1, cut - 1), string.sub(kept, cut + 1)}
)";

// Rooms idle past the cutoff: their keys expire (or go here, whichever comes first) and
// their bytes leave the relay-wide count.
constexpr std::string_view sweepText = R"(
local storedKey, roomBytesKey, idleKey = KEYS[1], KEYS[2], KEYS[3]
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local idle = redis.call('ZRANGEBYSCORE', idleKey, '-inf', '(' .. string.format('%.0f', now - tonumber(ARGV[1])), 'LIMIT', 0, tonumber(ARGV[2]))
for _, room in ipairs(idle) do
  local bytes = tonumber(redis.call('HGET', roomBytesKey, room) or '0')
  redis.call('DECRBY', storedKey, string.format('%.0f', bytes))
  redis.call('HDEL', roomBytesKey, room)
  redis.call('ZREM', idleKey, room)
  local prefix = 'dovrel:{' .. room .. '}:'
  redis.call('DEL', prefix .. 'order', prefix .. 'clips', prefix .. 'meta')
end
return redis.call('GET', storedKey) or '0'
)";

// On a cluster the relay-wide keys are one set per slot, tagged to share the slot of
// the rooms they count, so that a room's scripts touch one slot only. This reads the
// counters of the slots a master serves, and sweeps their idle rooms, in one call; its
// keys are not declared (there are thousands, over many slots of this one master),
// which the flag allows.
// ARGV: idle cutoff age (µs), or '' not to sweep; most rooms per slot; the slots' tags.
// Returns {index of a tag in ARGV from 1, bytes, ...} for the slots holding any bytes.
constexpr std::string_view shardText = R"(#!lua flags=allow-cross-slot-keys
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local out = {}
for i = 3, #ARGV do
  local base = 'dovrel:{' .. ARGV[i] .. '}:'
  local storedKey = base .. 'stored-bytes'
  if ARGV[1] ~= '' then
    local idleKey, roomBytesKey = base .. 'idle-rooms', base .. 'room-bytes'
    local idle = redis.call('ZRANGEBYSCORE', idleKey, '-inf', '(' .. string.format('%.0f', now - tonumber(ARGV[1])), 'LIMIT', 0, tonumber(ARGV[2]))
    for _, room in ipairs(idle) do
      local bytes = tonumber(redis.call('HGET', roomBytesKey, room) or '0')
      redis.call('DECRBY', storedKey, string.format('%.0f', bytes))
      redis.call('HDEL', roomBytesKey, room)
      redis.call('ZREM', idleKey, room)
      local prefix = 'dovrel:{' .. room .. '}:'
      redis.call('DEL', prefix .. 'order', prefix .. 'clips', prefix .. 'meta')
    end
  end
  local bytes = redis.call('GET', storedKey)
  if bytes and bytes ~= '0' then
    out[#out + 1] = tostring(i - 2)
    out[#out + 1] = bytes
  end
end
return out
)";

// KEYS: the room's held events. ARGV: its channel. Sends them in the order made.
constexpr std::string_view flushText = R"(
local held = redis.call('LRANGE', KEYS[1], 0, -1)
redis.call('DEL', KEYS[1])
for _, payload in ipairs(held) do redis.call('SPUBLISH', ARGV[1], payload) end
return #held
)";

std::string roomScript(std::string_view body) {
    return std::string(prelude) + std::string(body);
}

} // namespace

const RedisScript appendScript = script(roomScript(appendBody));
const RedisScript removeScript = script(roomScript(removeBody));
const RedisScript clearScript = script(roomScript(clearBody));
const RedisScript snapshotScript = script(roomScript(snapshotBody));
const RedisScript fetchScript = script(std::string(fetchText));
const RedisScript sweepScript = script(std::string(sweepText));
const RedisScript shardScript = script(std::string(shardText));
const RedisScript flushScript = script(std::string(flushText));

} // namespace dovrel::relay
