#include "relay/redis_store.h"

#include "relay/log.h"
#include "relay/protocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace dovrel::relay {

namespace {

using namespace std::chrono_literals;

// Long enough for a large clip on a busy server, short enough that a node that lost
// Redis tells its clients to try again within seconds.
constexpr auto commandTimeout = 5s;
constexpr auto connectTimeout = 2s;
constexpr auto pingInterval = 1s;
constexpr auto pingTimeout = 3s;
constexpr auto subscribeTimeout = 5s;
constexpr auto firstBackoff = 100ms;
constexpr auto maxBackoff = 5s;
// Clips up to this size travel in the event itself; larger ones are fetched once per
// node by hash, so that pub/sub never carries the large ones.
constexpr std::size_t inlineStemBytes = 16 * 1024;

timeval toTimeval(std::chrono::milliseconds value) {
    return timeval{static_cast<time_t>(value.count() / 1000),
                   static_cast<suseconds_t>((value.count() % 1000) * 1000)};
}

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

struct ReplyDeleter {
    void operator()(redisReply *reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

std::string_view textOf(const redisReply *reply) {
    if (reply && (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS)) {
        return {reply->str, reply->len};
    }
    return {};
}

std::int64_t numberOf(const redisReply *reply) {
    if (!reply) {
        return 0;
    }
    if (reply->type == REDIS_REPLY_INTEGER) {
        return reply->integer;
    }
    const auto text = textOf(reply);
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::int64_t micros(std::chrono::seconds value) {
    return std::chrono::duration_cast<std::chrono::microseconds>(value).count();
}

// Numbers go into and out of the scripts as decimal text: Lua's numbers are doubles,
// exact for microsecond timestamps, and "%.0f" prints them without an exponent.
//
// Besides a room's own keys, every change keeps three relay-wide ones up to date: the
// bytes stored over every room (the stored-bytes budget), each room's bytes, and each
// room's last change, by which rooms idle past the history's age are swept.
constexpr std::string_view scriptPrelude = R"(
local order, clips, meta, removed = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
local storedKey, roomBytesKey, idleKey = KEYS[5], KEYS[6], KEYS[7]
local room = string.match(order, '{(.-)}')
local function fmt(n) return string.format('%.0f', n) end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
-- The room's bytes as the relay-wide count has them; 0 if its keys expired meanwhile.
local recorded = tonumber(redis.call('HGET', roomBytesKey, room) or '0')
local bytes = recorded
if redis.call('EXISTS', order) == 0 then bytes = 0 end
local function settle()
  local total = redis.call('INCRBY', storedKey, fmt(bytes - recorded))
  if bytes > 0 then
    redis.call('HSET', roomBytesKey, room, fmt(bytes))
    redis.call('ZADD', idleKey, fmt(now), room)
  else
    redis.call('HDEL', roomBytesKey, room)
    redis.call('ZREM', idleKey, room)
  end
  return fmt(total)
end
local function nextSeq()
  return math.max(now, tonumber(redis.call('HGET', meta, 'seq') or '0') + 1)
end
local function bury(hash, tombstoneTtl, maxTombstones, keyTtl)
  redis.call('ZADD', removed, fmt(now), hash)
  redis.call('ZREMRANGEBYSCORE', removed, '-inf', '(' .. fmt(now - tombstoneTtl))
  redis.call('ZREMRANGEBYRANK', removed, 0, -(maxTombstones + 1))
  redis.call('EXPIRE', removed, keyTtl)
end
local function touch(keyTtl)
  for _, key in ipairs({order, clips, meta}) do redis.call('EXPIRE', key, keyTtl) end
end
)";

// ARGV: hash, stem, resend, max clips, max bytes, stem suffix bytes, history TTL (µs),
// tombstone TTL (µs), channel, largest stem sent in the event, key TTL (s), stored-bytes
// budget. Returns {'1', timestamp, event, stored bytes}; {'0'} for a resend of a clip
// stored or removed lately; {'2'} when the budget leaves no room for it.
constexpr std::string_view appendBody = R"(
local hash, stem, suffix = ARGV[1], ARGV[2], tonumber(ARGV[6])
if ARGV[3] == '1' then
  if redis.call('ZSCORE', order, hash) then return {'0'} end
  local at = redis.call('ZSCORE', removed, hash)
  if at and tonumber(at) >= now - tonumber(ARGV[8]) then return {'0'} end
end
local size = #stem + suffix
local maxClips, maxBytes = tonumber(ARGV[4]), tonumber(ARGV[5])
-- Past the relay-wide budget no room grows, but a room may still cycle through what
-- it already holds.
local total = tonumber(redis.call('GET', storedKey) or '0') - recorded + bytes
local budget = tonumber(ARGV[12])
if total + size > budget then
  maxBytes = math.min(maxBytes, bytes + math.max(0, budget - total))
  if size > maxBytes then return {'2'} end
end
local function drop(old)
  bytes = bytes - redis.call('HSTRLEN', clips, old) - suffix
  redis.call('ZREM', order, old)
  redis.call('HDEL', clips, old)
end
-- Clips past the history's age go as they would on a single node.
for _, old in ipairs(redis.call('ZRANGEBYSCORE', order, '-inf', '(' .. fmt(now - tonumber(ARGV[7])))) do
  drop(old)
end
if redis.call('HEXISTS', clips, hash) == 1 then drop(hash) end
local stamp = math.max(now, tonumber(redis.call('HGET', meta, 'last') or '0') + 1)
redis.call('ZADD', order, fmt(stamp), hash)
redis.call('HSET', clips, hash, stem)
bytes = bytes + #stem + suffix
local count = redis.call('ZCARD', order)
while count > 1 and (count > maxClips or bytes > maxBytes) do
  drop(redis.call('ZRANGE', order, 0, 0)[1])
  count = count - 1
end
local seq = nextSeq()
redis.call('HSET', meta, 'last', fmt(stamp), 'seq', fmt(seq))
local stored = settle()
touch(ARGV[11])
local carried = ''
if #stem <= tonumber(ARGV[10]) then carried = stem end
redis.call('SPUBLISH', ARGV[9],
  'p\n' .. fmt(seq) .. '\n' .. fmt(now) .. '\n' .. fmt(stamp) .. '\n' .. hash .. '\n' .. carried)
return {'1', fmt(stamp), fmt(seq), stored}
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
redis.call('HSET', meta, 'seq', fmt(seq))
local stored = settle()
touch(ARGV[6])
redis.call('SPUBLISH', ARGV[4], 'd\n' .. fmt(seq) .. '\n' .. fmt(now) .. '\n' .. table.concat(gone, '\n'))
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
redis.call('HSET', meta, 'seq', fmt(seq))
local stored = settle()
touch(ARGV[6])
redis.call('SPUBLISH', ARGV[4], 'c\n' .. fmt(seq) .. '\n' .. fmt(now) .. '\n' .. remaining)
return {fmt(seq), stored}
)";

// ARGV: history TTL (µs). Returns the last event number, then hash, timestamp, stem
// for each clip, oldest first.
constexpr std::string_view snapshotBody = R"(
local out = {redis.call('HGET', meta, 'seq') or '0'}
local ids = redis.call('ZRANGEBYSCORE', order, fmt(now - tonumber(ARGV[1])), '+inf', 'WITHSCORES')
for i = 1, #ids, 2 do
  out[#out + 1] = ids[i]
  out[#out + 1] = ids[i + 1]
  out[#out + 1] = redis.call('HGET', clips, ids[i]) or ''
end
return out
)";

// ARGV: hash. The clip's timestamp and stem, if the room still holds it.
constexpr std::string_view fetchBody = R"(
local score = redis.call('ZSCORE', order, ARGV[1])
if not score then return {} end
return {score, redis.call('HGET', clips, ARGV[1])}
)";

// Rooms idle past the history's age: their keys expire (or go here, whichever comes
// first) and their bytes leave the relay-wide count. KEYS: stored bytes, room bytes, idle
// rooms. ARGV: history TTL (µs), most rooms per call. Returns the stored bytes.
constexpr std::string_view sweepScript = R"(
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

} // namespace

namespace {

/// A script and its digest, which is all the server is sent once it knows the script.
struct Script {
    std::string text;
    std::string sha;
    explicit Script(std::string_view body, bool roomScript = true)
        : text(roomScript ? std::string(scriptPrelude) + std::string(body) : std::string(body))
        , sha(sha1Hex(text)) {}
};

} // namespace

/// One blocking connection to Redis; every failure throws StoreError and leaves the
/// connection unusable, so that it is dropped rather than returned to the pool.
class RedisStore::Connection {
public:
    explicit Connection(const RedisAddress &address) {
        _context =
            redisConnectWithTimeout(address.host.c_str(), address.port, toTimeval(connectTimeout));
        if (!_context || _context->err) {
            const std::string why = _context ? _context->errstr : "out of memory";
            if (_context) {
                redisFree(_context);
            }
            throw StoreError("cannot reach redis at " + address.host + ":" +
                             std::to_string(address.port) + ": " + why);
        }
        redisSetTimeout(_context, toTimeval(commandTimeout));
        redisEnableKeepAlive(_context);
        try {
            if (!address.password.empty()) {
                // The password never reaches a log line: only Redis's answer does.
                command({"AUTH", address.password});
            }
            if (address.db != 0) {
                command({"SELECT", std::to_string(address.db)});
            }
        } catch (...) {
            redisFree(_context); // the destructor does not run for a throwing constructor
            throw;
        }
    }
    ~Connection() {
        if (_context) {
            redisFree(_context);
        }
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    [[nodiscard]] bool broken() const { return _broken; }
    unsigned generation = 0;
    redisContext *context() { return _context; }

    Reply command(const std::vector<std::string_view> &args) {
        std::vector<const char *> argv;
        std::vector<std::size_t> lengths;
        for (const auto &arg : args) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        Reply reply(static_cast<redisReply *>(redisCommandArgv(
            _context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
        if (!reply) {
            _broken = true;
            throw StoreError(std::string("redis: ") +
                             (_context->errstr[0] ? _context->errstr : "connection lost"));
        }
        if (reply->type == REDIS_REPLY_ERROR) {
            throw StoreError("redis: " + std::string(reply->str, reply->len));
        }
        return reply;
    }

    /// Runs a script by its digest, loading it first when the server does not know it
    /// (a restarted Redis forgets its scripts).
    Reply run(const Script &script, const std::vector<std::string> &keys,
              const std::vector<std::string_view> &args) {
        const std::string keyCount = std::to_string(keys.size());
        std::vector<std::string_view> argv{"EVALSHA", script.sha, keyCount};
        argv.insert(argv.end(), keys.begin(), keys.end());
        argv.insert(argv.end(), args.begin(), args.end());
        try {
            return command(argv);
        } catch (const StoreError &error) {
            if (_broken || !std::string_view(error.what()).starts_with("redis: NOSCRIPT")) {
                throw;
            }
        }
        argv[0] = "EVAL";
        argv[1] = script.text;
        return command(argv);
    }

private:
    redisContext *_context = nullptr;
    bool _broken = false;
};

namespace {

const Script appendScript(appendBody);
const Script removeScript(removeBody);
const Script clearScript(clearBody);
const Script snapshotScript(snapshotBody);
const Script fetchScript(fetchBody);
const Script sweep(sweepScript, false);

} // namespace

RedisAddress parseRedisAddress(const std::string &spec) {
    if (spec.starts_with("rediss://")) {
        throw StoreError("rediss:// is not supported: this build's hiredis has no TLS; reach "
                         "Redis over a private network or a TLS tunnel (stunnel) instead");
    }
    constexpr std::string_view scheme = "redis://";
    if (!spec.starts_with(scheme)) {
        throw StoreError("not a redis:// address: " + spec);
    }
    std::string_view rest = std::string_view(spec).substr(scheme.size());
    RedisAddress address;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        const auto db = rest.substr(slash + 1);
        const auto [end, ec] = std::from_chars(db.data(), db.data() + db.size(), address.db);
        if (db.empty() || ec != std::errc() || end != db.data() + db.size() || address.db < 0) {
            throw StoreError("redis://HOST:PORT/DB: the database must be a number, got " +
                             std::string(db));
        }
        rest = rest.substr(0, slash);
    }
    const auto colon = rest.rfind(':');
    if (rest.empty() || colon == 0 || rest.find('@') != std::string_view::npos) {
        throw StoreError("expected redis://HOST:PORT[/DB] (the password goes in "
                         "--redis-password-file), got " +
                         spec);
    }
    if (colon == std::string_view::npos) {
        address.host = std::string(rest);
    } else {
        address.host = std::string(rest.substr(0, colon));
        const auto port = rest.substr(colon + 1);
        const auto [end, ec] =
            std::from_chars(port.data(), port.data() + port.size(), address.port);
        if (ec != std::errc() || end != port.data() + port.size() || address.port <= 0 ||
            address.port > 65535) {
            throw StoreError("redis://HOST:PORT: bad port " + std::string(port));
        }
    }
    if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']') {
        address.host = address.host.substr(1, address.host.size() - 2);
    }
    return address;
}

RedisStore::RedisStore(RedisAddress address, RoomLimits limits, std::uint64_t maxStoredBytes,
                       std::chrono::seconds historyTtl, Metrics &metrics)
    : _address(std::move(address))
    , _limits(limits)
    , _maxStoredBytes(maxStoredBytes)
    , _historyTtl(historyTtl)
    , _metrics(metrics) {
    _wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_wakeFd < 0) {
        throw StoreError("eventfd failed");
    }
    // Fails at start-up, with the reason, rather than later with every join.
    auto first = connect();
    first->command({"PING"});
    _idle.push_back(std::move(first));
}

RedisStore::~RedisStore() {
    stop();
    close(_wakeFd);
}

void RedisStore::stop() {
    _stopping = true;
    {
        const std::lock_guard lock(_subMutex);
        _subWake.notify_all();
    }
    const std::uint64_t one = 1;
    (void)!write(_wakeFd, &one, sizeof one);
    if (_subscriber.joinable()) {
        _subscriber.join();
    }
}

std::string RedisStore::channelOf(const std::string &room) const {
    // Channels are not per database: the number keeps two services on one server apart.
    return "dovrel:{" + room + "}:events" + (_address.db ? ":" + std::to_string(_address.db) : "");
}

std::vector<std::string> RedisStore::keysOf(const std::string &room) const {
    const std::string prefix = "dovrel:{" + room + "}:";
    return {prefix + "order",      prefix + "clips",    prefix + "meta",    prefix + "removed",
            "dovrel:stored-bytes", "dovrel:room-bytes", "dovrel:idle-rooms"};
}

std::unique_ptr<RedisStore::Connection> RedisStore::connect() const {
    return std::make_unique<Connection>(_address);
}

template <typename Body>
auto RedisStore::withConnection(Body body) {
    std::unique_ptr<Connection> connection;
    const unsigned generation = _generation.load();
    {
        const std::lock_guard lock(_poolMutex);
        std::erase_if(_idle, [&](const auto &idle) { return idle->generation != generation; });
        if (!_idle.empty()) {
            connection = std::move(_idle.back());
            _idle.pop_back();
        }
    }
    if (!connection) {
        connection = connect();
        connection->generation = generation;
    }
    const auto started = std::chrono::steady_clock::now();
    auto result = body(*connection);
    _metrics.redisRoundTripMicros.store(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - started)
                                            .count(),
                                        std::memory_order_relaxed);
    const std::lock_guard lock(_poolMutex);
    _idle.push_back(std::move(connection));
    return result;
}

SharedRooms::Snapshot RedisStore::snapshot(const std::string &room) {
    const std::string ttl = std::to_string(micros(_historyTtl));
    return withConnection([&](Connection &connection) {
        const auto reply = connection.run(snapshotScript, keysOf(room), {ttl});
        Snapshot snapshot;
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 1) {
            throw StoreError("redis: unexpected answer to a history read");
        }
        snapshot.seq = static_cast<std::uint64_t>(numberOf(reply->element[0]));
        for (std::size_t i = 1; i + 2 < reply->elements; i += 3) {
            const Micros stamp = numberOf(reply->element[i + 1]);
            snapshot.clips.push_back({std::string(textOf(reply->element[i])), stamp,
                                      std::make_shared<const std::string>(
                                          finishStoredClip(textOf(reply->element[i + 2]), stamp))});
        }
        return snapshot;
    });
}

SharedRooms::Appended RedisStore::append(const std::string &room, const std::string &hash,
                                         const std::string &stem, bool resend) {
    const std::string maxClips = std::to_string(_limits.maxClips);
    const std::string maxBytes = std::to_string(_limits.maxBytes);
    const std::string suffix = std::to_string(clipStemSuffixBytes);
    const std::string ttl = std::to_string(micros(_historyTtl));
    const std::string tombstoneTtl = std::to_string(micros(_limits.tombstoneTtl));
    const std::string channel = channelOf(room);
    const std::string inlineLimit = std::to_string(inlineStemBytes);
    const std::string keyTtl = std::to_string(_historyTtl.count());
    const std::string budget = std::to_string(_maxStoredBytes);
    return withConnection([&](Connection &connection) {
        const auto reply =
            connection.run(appendScript, keysOf(room),
                           {hash, stem, resend ? "1" : "0", maxClips, maxBytes, suffix, ttl,
                            tombstoneTtl, channel, inlineLimit, keyTtl, budget});
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 1) {
            throw StoreError("redis: unexpected answer to an append");
        }
        Appended appended;
        switch (numberOf(reply->element[0])) {
        case 0:
            appended.outcome = Appended::Outcome::Known;
            break;
        case 2:
            appended.outcome = Appended::Outcome::OverBudget;
            break;
        default:
            if (reply->elements < 4) {
                throw StoreError("redis: unexpected answer to an append");
            }
            appended.timestamp = numberOf(reply->element[1]);
            appended.seq = static_cast<std::uint64_t>(numberOf(reply->element[2]));
            appended.storedBytes = static_cast<std::uint64_t>(numberOf(reply->element[3]));
            break;
        }
        return appended;
    });
}

std::vector<std::string> RedisStore::watermarkArgs(const std::string &room, Micros before) const {
    return {std::to_string(before),
            std::to_string(micros(_limits.tombstoneTtl)),
            std::to_string(_limits.maxTombstones),
            channelOf(room),
            std::to_string(clipStemSuffixBytes),
            std::to_string(_historyTtl.count()),
            std::to_string(_limits.tombstoneTtl.count())};
}

SharedRooms::Removed RedisStore::remove(const std::string &room,
                                        const std::vector<std::string> &hashes, Micros before) {
    const auto common = watermarkArgs(room, before);
    std::vector<std::string_view> args(common.begin(), common.end());
    args.insert(args.end(), hashes.begin(), hashes.end());
    return withConnection([&](Connection &connection) {
        const auto reply = connection.run(removeScript, keysOf(room), args);
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 4 ||
            reply->element[2]->type != REDIS_REPLY_ARRAY) {
            throw StoreError("redis: unexpected answer to a delete");
        }
        Removed removed;
        removed.seq = static_cast<std::uint64_t>(numberOf(reply->element[0]));
        removed.storedBytes = static_cast<std::uint64_t>(numberOf(reply->element[3]));
        removed.keptNewer = numberOf(reply->element[1]) == 1;
        const auto *gone = reply->element[2];
        for (std::size_t i = 0; i < gone->elements; ++i) {
            removed.removed.emplace_back(textOf(gone->element[i]));
        }
        return removed;
    });
}

SharedRooms::Cleared RedisStore::clear(const std::string &room, Micros before) {
    const auto common = watermarkArgs(room, before);
    const std::vector<std::string_view> args(common.begin(), common.end());
    return withConnection([&](Connection &connection) {
        const auto reply = connection.run(clearScript, keysOf(room), args);
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
            throw StoreError("redis: unexpected answer to a clear");
        }
        return Cleared{static_cast<std::uint64_t>(numberOf(reply->element[0])),
                       static_cast<std::uint64_t>(numberOf(reply->element[1]))};
    });
}

std::uint64_t RedisStore::sweepIdleRooms() {
    const std::string ttl = std::to_string(micros(_historyTtl));
    auto keys = keysOf("");
    keys.erase(keys.begin(), keys.begin() + 4);
    return withConnection([&](Connection &connection) {
        // A bounded batch per call: the script holds Redis for its whole run.
        const auto reply = connection.run(sweep, keys, {ttl, "1000"});
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, numberOf(reply.get())));
    });
}

// -- events ------------------------------------------------------------------------

void RedisStore::start(Listener &listener) {
    _listener = &listener;
    _subscriber = std::thread([this] { runSubscriber(); });
    // Until the subscriber's connections are up, every join is refused with "try again
    // later": the relay says it listens only once they are, or once the first try has
    // failed (then it is logged, and it is an outage like any other).
    std::unique_lock lock(_subMutex);
    _subWake.wait(lock, [this] { return _firstAttemptDone || _stopping.load(); });
}

void RedisStore::endFirstAttempt() {
    const std::lock_guard lock(_subMutex);
    if (!_firstAttemptDone) {
        _firstAttemptDone = true;
        _subWake.notify_all();
    }
}

void RedisStore::subscribe(const std::string &room) {
    if (!_available) {
        throw StoreError("redis is unreachable");
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    const std::string channel = channelOf(room);
    {
        const std::lock_guard lock(_subMutex);
        ++_wanted[channel];
        _requests.push_back({true, channel});
        _waiting[channel].push_back(std::move(done));
    }
    const std::uint64_t one = 1;
    (void)!write(_wakeFd, &one, sizeof one);
    if (future.wait_for(subscribeTimeout) != std::future_status::ready) {
        unsubscribe(room);
        throw StoreError("redis did not confirm a subscription in time");
    }
    try {
        future.get(); // throws StoreError when the connection was lost meanwhile
    } catch (const StoreError &) {
        unsubscribe(room);
        throw;
    }
}

void RedisStore::unsubscribe(const std::string &room) {
    const std::string channel = channelOf(room);
    {
        const std::lock_guard lock(_subMutex);
        const auto it = _wanted.find(channel);
        if (it == _wanted.end() || --it->second > 0) {
            return;
        }
        _wanted.erase(it);
        _requests.push_back({false, channel});
    }
    const std::uint64_t one = 1;
    (void)!write(_wakeFd, &one, sizeof one);
}

void RedisStore::failWaiting() {
    const std::lock_guard lock(_subMutex);
    for (auto &[channel, waiters] : _waiting) {
        for (auto &waiter : waiters) {
            waiter->set_exception(std::make_exception_ptr(StoreError("redis connection lost")));
        }
    }
    _waiting.clear();
}

void RedisStore::runSubscriber() {
    auto backoff = std::chrono::milliseconds(firstBackoff);
    bool logged = false;
    while (!_stopping) {
        try {
            auto subscriber = connect();
            auto fetcher = connect();
            ++_generation;
            {
                // Whatever was wanted before the connection was lost is wanted again;
                // the queue only held changes to it.
                const std::lock_guard lock(_subMutex);
                _requests.clear();
                for (const auto &[channel, count] : _wanted) {
                    _requests.push_back({true, channel});
                }
            }
            _available = true;
            _metrics.redisUp.store(1, std::memory_order_relaxed);
            if (logged) {
                logLine("redis is reachable again");
            }
            logged = false;
            backoff = firstBackoff;
            endFirstAttempt();
            serveSubscription(*subscriber, *fetcher);
        } catch (const std::exception &error) {
            if (!logged) {
                logLine(std::string("redis unreachable: ") + error.what() +
                        "; retrying with back-off");
                logged = true;
            }
        }
        endFirstAttempt();
        const bool wasAvailable = _available.exchange(false);
        _metrics.redisUp.store(0, std::memory_order_relaxed);
        failWaiting();
        if (wasAvailable && _listener) {
            _listener->onUnavailable();
        }
        std::unique_lock lock(_subMutex);
        _subWake.wait_for(lock, backoff, [this] { return _stopping.load(); });
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, maxBackoff);
    }
}

void RedisStore::serveSubscription(Connection &subscriber, Connection &fetcher) {
    redisContext *context = subscriber.context();
    auto lastPing = std::chrono::steady_clock::now();
    auto pingSentAt = lastPing;
    bool pinging = false;
    const auto lost = [&](const char *what) {
        return StoreError(std::string(what) + ": " +
                          (context->errstr[0] ? context->errstr : "connection lost"));
    };
    while (!_stopping) {
        std::deque<Request> requests;
        {
            const std::lock_guard lock(_subMutex);
            requests.swap(_requests);
        }
        for (const auto &request : requests) {
            const char *argv[] = {request.subscribe ? "SSUBSCRIBE" : "SUNSUBSCRIBE",
                                  request.channel.c_str()};
            const std::size_t lengths[] = {std::strlen(argv[0]), request.channel.size()};
            redisAppendCommandArgv(context, 2, argv, lengths);
        }
        const auto now = std::chrono::steady_clock::now();
        if (!pinging && now - lastPing >= pingInterval) {
            const char *argv[] = {"PING"};
            const std::size_t lengths[] = {4};
            redisAppendCommandArgv(context, 1, argv, lengths);
            pingSentAt = lastPing = now;
            pinging = true;
        }
        if (pinging && now - pingSentAt >= pingTimeout) {
            throw StoreError("redis stopped answering");
        }
        int done = 0;
        while (!done) {
            if (redisBufferWrite(context, &done) != REDIS_OK) {
                throw lost("redis write failed");
            }
        }
        pollfd fds[] = {{context->fd, POLLIN, 0}, {_wakeFd, POLLIN, 0}};
        if (poll(fds, 2, 250) < 0 && errno != EINTR) {
            throw StoreError("poll failed");
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!read(_wakeFd, &count, sizeof count);
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        if (redisBufferRead(context) != REDIS_OK) {
            throw lost("redis read failed");
        }
        for (;;) {
            void *raw = nullptr;
            if (redisGetReplyFromReader(context, &raw) != REDIS_OK) {
                throw lost("redis sent something unreadable");
            }
            if (!raw) {
                break;
            }
            const Reply reply(static_cast<redisReply *>(raw));
            if (reply->type == REDIS_REPLY_ERROR) {
                throw StoreError("redis: " + std::string(reply->str, reply->len));
            }
            // Redis answers a PING in the form of the connection's state when the PING
            // reaches it: ["pong", ""] while this node has a room subscribed, a plain
            // +PONG while it has none (no room has a member here).
            const bool plainPong =
                reply->type == REDIS_REPLY_STATUS && textOf(reply.get()) == "PONG";
            const bool subscribedPong = reply->type == REDIS_REPLY_ARRAY && reply->elements >= 1 &&
                                        textOf(reply->element[0]) == "pong";
            if (plainPong || subscribedPong) {
                _metrics.redisRoundTripMicros.store(
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - pingSentAt)
                        .count(),
                    std::memory_order_relaxed);
                pinging = false;
                continue;
            }
            if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 2) {
                continue;
            }
            const auto kind = textOf(reply->element[0]);
            const std::string channel(textOf(reply->element[1]));
            if (kind == "ssubscribe") {
                const std::lock_guard lock(_subMutex);
                auto it = _waiting.find(channel);
                if (it != _waiting.end()) {
                    it->second.front()->set_value();
                    it->second.pop_front();
                    if (it->second.empty()) {
                        _waiting.erase(it);
                    }
                }
            } else if (kind == "smessage" && reply->elements >= 3) {
                handleEvent(fetcher, channel, std::string(textOf(reply->element[2])));
            }
        }
    }
}

void RedisStore::handleEvent(Connection &fetcher, const std::string &channel,
                             const std::string &payload) {
    const auto open = channel.find('{');
    const auto close = channel.find('}');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return;
    }
    std::vector<std::string_view> lines;
    std::string_view rest(payload);
    // A clip's stem is last and never holds a newline (JSON escapes them).
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) {
            rest = {};
        } else {
            rest.remove_prefix(end + 1);
            if (rest.empty()) {
                lines.emplace_back();
            }
        }
    }
    if (lines.size() < 3) {
        return;
    }
    const auto number = [](std::string_view text) {
        std::int64_t value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    };
    RoomEvent event;
    event.room = channel.substr(open + 1, close - open - 1);
    event.seq = static_cast<std::uint64_t>(number(lines[1]));
    _metrics.pubsubLagMicros.store(std::max<std::int64_t>(0, systemNow() - number(lines[2])),
                                   std::memory_order_relaxed);
    if (lines[0] == "p" && lines.size() >= 6) {
        event.kind = RoomEvent::Kind::Clip;
        event.clip.timestamp = number(lines[3]);
        event.clip.hash = std::string(lines[4]);
        if (!lines[5].empty()) {
            event.clip.body = std::make_shared<const std::string>(
                finishStoredClip(lines[5], event.clip.timestamp));
        } else {
            // Large: fetched once here for every member of this node. A clip moved or
            // removed meanwhile is left to the event that did so.
            const auto reply = fetcher.run(fetchScript, keysOf(event.room), {event.clip.hash});
            if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
                numberOf(reply->element[0]) == event.clip.timestamp) {
                event.clip.body = std::make_shared<const std::string>(
                    finishStoredClip(textOf(reply->element[1]), event.clip.timestamp));
            }
        }
    } else if (lines[0] == "d") {
        event.kind = RoomEvent::Kind::Deleted;
        for (std::size_t i = 3; i < lines.size(); ++i) {
            event.hashes.emplace_back(lines[i]);
        }
    } else if (lines[0] == "c" && lines.size() >= 4) {
        event.kind = RoomEvent::Kind::Cleared;
        event.remaining = static_cast<std::size_t>(number(lines[3]));
    } else {
        return;
    }
    _listener->onEvent(event);
}

} // namespace dovrel::relay
