/*
 * Keeps each room's clip history in Redis and relays the room's changes between nodes. Room
 * changes run as Lua scripts, either on a pool of asynchronous connections to a lone server or
 * through a cluster router that picks the master of the room's slot. Each answer is parsed into a
 * typed result, and when replicas are awaited the room's held event is published only after WAIT
 * confirms. A separate subscriber thread keeps blocking connections, one subscriber and one
 * fetcher per master, listens to room channels and turns their messages into RoomEvents for the
 * listener, fetching large clips by hash. The wanted-channel counts, the request queue and the
 * pending confirmations are shared under _subMutex, and the eventfd wakes the thread; start must
 * come after construction and stop before destruction.
 */
#include "relay/redis_store.h"

#include "relay/log.h"
#include "relay/protocol.h"
#include "relay/redis_scripts.h"
#include "relay/reply_tree.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <type_traits>
#include <unistd.h>

namespace dovrel::relay {

namespace {

using namespace std::chrono_literals;

// Long enough for a large clip on a busy server, short enough that a node that lost
// Redis tells its clients to try again within seconds.
constexpr auto commandTimeout = 5s;
// Bounds only the TCP connect of a blocking Connection; commands then run under commandTimeout.
constexpr auto connectTimeout = 2s;
// Each subscriber link sends a PING when a second has passed since its last one, and the link
// counts as lost when its pong is three seconds late.
constexpr auto pingInterval = 1s;
constexpr auto pingTimeout = 3s;
// A subscribe whose SSUBSCRIBE confirmation has not arrived by this deadline fails, and its
// channel is dropped again.
constexpr auto subscribeTimeout = 5s;
// The reconnect delay doubles after each failed round: 100, 200, 400, 800, 1600, 3200 ms, then
// stays at 5 s.
constexpr auto firstBackoff = 100ms;
constexpr auto maxBackoff = 5s;
// Clips up to this size travel in the event itself; larger ones are fetched once per
// node by hash, so that pub/sub never carries the large ones.
constexpr std::size_t inlineStemBytes = 16 * 1024;

// Splits milliseconds into seconds and microseconds, for example 2500 ms into {2, 500000}.
timeval toTimeval(std::chrono::milliseconds value) {
    return timeval{static_cast<time_t>(value.count() / 1000),
                   static_cast<suseconds_t>((value.count() % 1000) * 1000)};
}

// Lets a std::unique_ptr free a hiredis reply with hiredis's own function, so every early return
// or throw releases it.
struct ReplyDeleter {
    void operator()(redisReply *reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// Only string and status replies carry text; a null reply or any other type gives an empty view,
// so comparing it with a word simply fails.
std::string_view textOf(const redisReply *reply) {
    if (reply && (reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS)) {
        return {reply->str, reply->len};
    }
    return {};
}

// An integer reply is taken as it is, and a text reply is parsed. Text that does not parse, a null
// reply or an array gives 0, because from_chars leaves the value untouched when it fails.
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

// How often a busy room's keys get a new life and its idle-room entry a new time: often
// enough that a short test history still works, rarely enough that most clips skip it.
std::int64_t renewalMicros(std::chrono::seconds historyTtl) {
    // A tenth of the history's age, kept between 1 ms and 60 s. With a one-hour history the tenth
    // would be 360 s, so 60 s is used; with a 5 s history it is 500000 µs.
    return std::clamp<std::int64_t>(micros(historyTtl) / 10, 1000, 60'000'000);
}

// A room's keys outlive its last change by the history's age, whenever in the renewal
// interval that change came.
std::int64_t keyTtlSeconds(std::chrono::seconds historyTtl) {
    // The history's age plus the renewal interval rounded up to whole seconds: 3600 s gives 3600 +
    // 60 = 3660 s, and 5 s gives 5 + 1 = 6 s.
    return historyTtl.count() + (renewalMicros(historyTtl) + 999'999) / 1'000'000;
}

// How long a large clip the room evicted stays fetchable by the nodes that heard of it
// (the fetch follows the event within a round trip, unless that node is stalled).
constexpr auto evictedLargeClipGrace = 60s;

// How long a clip's write may wait for the replicas asked for before the device is told
// to send it again; well within the connection's own command timeout.
constexpr auto waitReplicasTimeout = 2000ms;

} // namespace

/// One blocking connection to Redis; every failure throws StoreError and leaves the
/// connection unusable, so that it is dropped rather than returned to the pool.
class RedisStore::Connection {
public:
    // The connection must work at once: a failed connect frees the context and throws with
    // hiredis's reason, or with "out of memory" when there is no context at all. AUTH and SELECT
    // then run through command(), so a refused password or database throws like any other command.
    explicit Connection(const RedisAddress &address) {
        _context =
            redisConnectWithTimeout(address.host.c_str(), address.port, toTimeval(connectTimeout));
        // hiredis can return a context that carries an error, and that context still has to be
        // freed.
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

    // Set only when a command gets no reply at all, which means the socket failed. An error reply
    // throws but leaves the connection usable.
    [[nodiscard]] bool broken() const { return _broken; }
    redisContext *context() { return _context; }

    // The argument arrays point into the caller's views, so the strings must live until the call
    // returns. The explicit lengths let values hold any bytes, including spaces and zero bytes.
    Reply command(const std::vector<std::string_view> &args) {
        std::vector<const char *> argv;
        std::vector<std::size_t> lengths;
        for (const auto &arg : args) {
            argv.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        Reply reply(static_cast<redisReply *>(redisCommandArgv(
            _context, static_cast<int>(argv.size()), argv.data(), lengths.data())));
        // A null reply means an I/O failure or timeout, after which the context cannot be trusted
        // to be in step with the server.
        if (!reply) {
            _broken = true;
            throw StoreError(std::string("redis: ") +
                             (_context->errstr[0] ? _context->errstr : "connection lost"));
        }
        // A Redis error is turned into an exception whose text begins with "redis: ", and run()
        // relies on that prefix to spot NOSCRIPT.
        if (reply->type == REDIS_REPLY_ERROR) {
            throw StoreError("redis: " + std::string(reply->str, reply->len));
        }
        return reply;
    }

    /// Runs a script by its digest, loading it first when the server does not know it
    /// (a restarted Redis forgets its scripts).
    Reply run(const RedisScript &script, const std::vector<std::string> &keys,
              const std::vector<std::string_view> &args) {
        // The views in argv point into keyCount, the caller's keys and the script's strings, and
        // all of these outlive both attempts. The arguments are EVALSHA, the digest, the key
        // count, the keys, then the script's arguments.
        const std::string keyCount = std::to_string(keys.size());
        std::vector<std::string_view> argv{"EVALSHA", script.sha, keyCount};
        argv.insert(argv.end(), keys.begin(), keys.end());
        argv.insert(argv.end(), args.begin(), args.end());
        try {
            return command(argv);
        } catch (const StoreError &error) {
            // Only a NOSCRIPT answer on a still usable connection is retried. Any other error, or
            // a broken socket, goes straight to the caller.
            if (_broken || !std::string_view(error.what()).starts_with("redis: NOSCRIPT")) {
                throw;
            }
        }
        // Only the first two entries change, so the keys and arguments sent with EVAL are the same
        // ones the EVALSHA call had.
        argv[0] = "EVAL";
        argv[1] = script.text;
        return command(argv);
    }

private:
    redisContext *_context = nullptr;
    bool _broken = false;
};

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
    // Several nodes name one Redis Cluster: any of them that answers gives the others.
    std::vector<ClusterNode> nodes;
    for (;;) {
        const auto comma = rest.find(',');
        const auto node = rest.substr(0, comma);
        const auto colon = node.rfind(':');
        // An empty node (as in "a,,b" or a trailing comma), a host-less ":6379" and any '@' are
        // refused, so no password can ride in the address.
        if (node.empty() || colon == 0 || node.find('@') != std::string_view::npos) {
            throw StoreError("expected redis://HOST:PORT[,HOST:PORT...][/DB] (the password goes "
                             "in --redis-password-file), got " +
                             spec);
        }
        ClusterNode parsed{std::string(node), 6379};
        // rfind finds the last colon. A node wrapped whole in brackets, such as "[::1]", is an
        // IPv6 host without a port, and its inner colons must not be read as a port.
        if (colon != std::string_view::npos && !(node.front() == '[' && node.back() == ']')) {
            parsed.host = std::string(node.substr(0, colon));
            const auto port = node.substr(colon + 1);
            const auto [end, ec] =
                std::from_chars(port.data(), port.data() + port.size(), parsed.port);
            if (ec != std::errc() || end != port.data() + port.size() || parsed.port <= 0 ||
                parsed.port > 65535) {
                throw StoreError("redis://HOST:PORT: bad port " + std::string(port));
            }
        }
        // Brackets are stripped only when something lies between them, so a bare "[]" stays as it
        // is.
        if (parsed.host.size() > 2 && parsed.host.front() == '[' && parsed.host.back() == ']') {
            parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
        }
        nodes.push_back(std::move(parsed));
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    // Naming several nodes means a cluster, and a cluster has only database 0.
    if (nodes.size() > 1 && address.db != 0) {
        throw StoreError("a Redis Cluster has only database 0, got " + spec);
    }
    // The first node becomes the main address and the rest become seeds for open().
    address.host = nodes.front().host;
    address.port = nodes.front().port;
    address.others.assign(nodes.begin() + 1, nodes.end());
    return address;
}

// The eventfd exists before open() so that a failed open can close it: the destructor does not run
// for a throwing constructor. A lone server gets its pool of connections here, while a cluster's
// connections belong to the router.
RedisStore::RedisStore(boost::asio::io_context &io, RedisAddress address, RoomLimits limits,
                       std::uint64_t maxStoredBytes, std::chrono::seconds historyTtl,
                       Metrics &metrics, unsigned connections, unsigned waitReplicas)
    : _address(std::move(address))
    , _limits(limits)
    , _maxStoredBytes(maxStoredBytes)
    , _historyTtl(historyTtl)
    , _metrics(metrics)
    , _waitReplicas(waitReplicas) {
    // Non-blocking, so that draining it in serveSubscription never blocks. Each write adds to its
    // counter, and one read clears it.
    _wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_wakeFd < 0) {
        throw StoreError("eventfd failed");
    }
    try {
        open(io);
    } catch (...) {
        close(_wakeFd);
        throw;
    }
    if (_cluster) {
        return;
    }
    // At least one connection even when zero is asked for, so the round-robin modulo in runScript
    // never divides by zero.
    for (unsigned i = 0; i < std::max(1u, connections); ++i) {
        _connections.push_back(std::make_shared<RedisConnection>(io, _address));
        _connections.back()->start();
    }
}

// Tries the named nodes in order, and the first one that connects decides what the address names.
// Nodes that cannot be reached add their reason to failures, and when none connects every reason
// is thrown, joined by "; ". A node that connects but then fails INFO or the CLUSTER commands
// throws at once, without trying the others.
void RedisStore::open(boost::asio::io_context &io) {
    // Fails at start-up, with the reason, rather than later with every join.
    std::vector<ClusterNode> nodes{{_address.host, _address.port}};
    nodes.insert(nodes.end(), _address.others.begin(), _address.others.end());
    std::string failures;
    for (const auto &node : nodes) {
        std::unique_ptr<Connection> connection;
        try {
            connection = connect(node);
        } catch (const StoreError &error) {
            failures += (failures.empty() ? "" : "; ") + std::string(error.what());
            continue;
        }
        const auto info = connection->command({"INFO", "cluster"});
        // A server without cluster mode is used as a lone server, leaving _cluster null, but only
        // when it was the only node named.
        if (textOf(info.get()).find("cluster_enabled:1") == std::string_view::npos) {
            if (nodes.size() > 1) {
                throw StoreError("redis at " + node.host + ":" + std::to_string(node.port) +
                                 " is not of a Redis Cluster: name a lone server by itself");
            }
            return;
        }
        if (_address.db != 0) {
            throw StoreError("a Redis Cluster has only database 0");
        }
        SlotMap map;
        try {
            map = SlotMap::fromShards(
                fromRedisReply(connection->command({"CLUSTER", "SHARDS"}).get()), node.host);
        } catch (const SlotMapError &) {
            throw;
        } catch (const StoreError &) {
            // Before Redis 7: the same from the slots' ranges.
            map = SlotMap::fromSlots(
                fromRedisReply(connection->command({"CLUSTER", "SLOTS"}).get()), node.host);
        }
        if (!map.complete()) {
            throw StoreError("the Redis Cluster does not serve every slot yet");
        }
        // The node that answered first: the router falls back on every node named.
        auto seeds = nodes;
        // The router gets the answering node as its first address and every other named node as a
        // seed.
        std::erase(seeds, node);
        auto first = _address;
        first.host = node.host;
        first.port = node.port;
        _cluster =
            std::make_shared<RedisCluster>(io, std::move(first), std::move(seeds), std::move(map));
        _cluster->start();
        // One byte count per cluster slot, all starting at 0 until readShards fills them; the
        // timer drives scheduleSum.
        _slotBytes.assign(clusterSlots, 0);
        _sumTimer = std::make_unique<boost::asio::steady_timer>(io);
        logLine("redis: a cluster of " + std::to_string(_cluster->masterSlots().size()) +
                " masters");
        return;
    }
    throw StoreError(failures);
}

// stop() joins the subscriber thread first, so the eventfd is closed only after nothing polls or
// writes it.
RedisStore::~RedisStore() {
    stop();
    close(_wakeFd);
}

// The order matters. The flag comes first so that every loop sees it, then the condition variable
// wakes start() and the back-off wait, and the eventfd breaks the subscriber's poll. Only after
// the thread is joined are the connections, the timer and the router stopped.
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
    for (const auto &connection : _connections) {
        connection->stop();
    }
    if (_sumTimer) {
        _sumTimer->cancel();
    }
    if (_cluster) {
        _cluster->stop();
    }
}

// For room "abc" this gives "dovrel:{abc}:events", or "dovrel:{abc}:events:3" on database 3. The
// braces make the room id the channel's hash tag, so the channel falls in the same cluster slot as
// the room's keys.
std::string RedisStore::channelOf(const std::string &room) const {
    // Channels are not per database: the number keeps two services on one server apart.
    return "dovrel:{" + room + "}:events" + (_address.db ? ":" + std::to_string(_address.db) : "");
}

// The order of the keys is the KEYS order the room scripts expect: five room keys, three counters,
// and the held list when replicas are awaited.
std::vector<std::string> RedisStore::keysOf(const std::string &room) const {
    const std::string prefix = "dovrel:{" + room + "}:";
    std::vector<std::string> keys;
    if (_cluster) {
        // The counters of the room's own slot: a script may touch only one.
        const std::string shared = "dovrel:{" + slotTag(keySlot(room)) + "}:";
        keys = {prefix + "order",      prefix + "clips",     prefix + "meta",
                prefix + "removed",    prefix + "gone",      shared + "stored-bytes",
                shared + "room-bytes", shared + "idle-rooms"};
    } else {
        keys = {prefix + "order", prefix + "clips",      prefix + "meta",     prefix + "removed",
                prefix + "gone",  "dovrel:stored-bytes", "dovrel:room-bytes", "dovrel:idle-rooms"};
    }
    if (_waitReplicas > 0) {
        // Where the room's events wait for the replicas (waitThenAnnounce).
        keys.push_back(prefix + "held");
    }
    return keys;
}

// A fresh blocking connection to the main address, with its password and database.
std::unique_ptr<RedisStore::Connection> RedisStore::connect() const {
    return std::make_unique<Connection>(_address);
}

// The same password and database as the main address, but another host and port.
std::unique_ptr<RedisStore::Connection> RedisStore::connect(const ClusterNode &node) const {
    auto address = _address;
    address.host = node.host;
    address.port = node.port;
    return std::make_unique<Connection>(address);
}

// The cluster's last known total without this slot's share. For example, a total of 900 with 200
// in this slot gives 700, which the append script adds to its own slot's count to judge the budget
// across the cluster.
std::int64_t RedisStore::bytesBeside(int slot) const {
    const std::lock_guard lock(_bytesMutex);
    return _clusterBytes - _slotBytes[static_cast<std::size_t>(slot)];
}

// Replaces the slot's count and moves the total by the difference. With 200 in the slot and 900 in
// total, a new count of 250 gives a total of 950, which is returned, never below 0.
std::uint64_t RedisStore::noteSlotBytes(int slot, std::uint64_t bytes) {
    const std::lock_guard lock(_bytesMutex);
    auto &entry = _slotBytes[static_cast<std::size_t>(slot)];
    _clusterBytes += static_cast<std::int64_t>(bytes) - entry;
    entry = static_cast<std::int64_t>(bytes);
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, _clusterBytes));
}

// Sends shardScript to every master at once and joins the answers. done runs once, after the last
// master answers, with the first error seen and the cluster total as the table then holds it;
// masters that failed keep their previous counts.
void RedisStore::readShards(bool sweep, Completion<std::uint64_t> done) {
    const auto shards = _cluster->masterSlots();
    struct Join {
        std::mutex mutex;
        std::size_t left = 0;
        std::exception_ptr error;
        Completion<std::uint64_t> done;
    };
    auto join = std::make_shared<Join>();
    join->left = shards.size();
    join->done = std::move(done);
    // The countdown and the error are kept under the join's own mutex, so only the last caller
    // reaches the total and done.
    const auto finish = [this, join](std::exception_ptr error) {
        {
            const std::lock_guard lock(join->mutex);
            if (error && !join->error) {
                join->error = error;
            }
            if (--join->left > 0) {
                return;
            }
        }
        std::uint64_t total = 0;
        {
            const std::lock_guard lock(_bytesMutex);
            total = static_cast<std::uint64_t>(std::max<std::int64_t>(0, _clusterBytes));
        }
        if (join->done) {
            join->done(join->error, total);
        }
    };
    // With no master known, the countdown is set to one so that this single finish reaches zero
    // and reports the error.
    if (shards.empty()) {
        join->left = 1;
        finish(std::make_exception_ptr(StoreError("redis cluster: no master known")));
        return;
    }
    for (const auto &[master, slots] : shards) {
        // The shard script takes no keys: its arguments are the idle cutoff (empty when only
        // counting), the batch size, then the master's slot tags in order.
        std::vector<std::string> argv{
            "EVALSHA", shardScript.sha, "0",
            sweep ? std::to_string(micros(_historyTtl) + renewalMicros(_historyTtl)) : "",
            // A bounded batch per slot and call: the script holds Redis for its run.
            "100"};
        for (const int slot : slots) {
            argv.push_back(slotTag(slot));
        }
        // Each of this master's slots is first set to zero and taken out of the total, then the
        // reply's pairs of 1-based index and bytes are added back. With slots {5, 9} and the reply
        // {2, 300}, slot 9 holds 300 and slot 5 holds 0; indices outside the list are skipped.
        auto handle = [this, slots, finish](std::exception_ptr error, const redisReply *reply) {
            if (!error) {
                const std::lock_guard lock(_bytesMutex);
                for (const int slot : slots) {
                    _clusterBytes -= std::exchange(_slotBytes[static_cast<std::size_t>(slot)], 0);
                }
                // The i + 1 bound ignores a last index that has no byte count after it.
                for (std::size_t i = 0; reply->type == REDIS_REPLY_ARRAY && i + 1 < reply->elements;
                     i += 2) {
                    const auto index = numberOf(reply->element[i]) - 1;
                    if (index < 0 || index >= static_cast<std::int64_t>(slots.size())) {
                        continue;
                    }
                    const auto bytes = numberOf(reply->element[i + 1]);
                    _slotBytes[static_cast<std::size_t>(slots[static_cast<std::size_t>(index)])] =
                        bytes;
                    _clusterBytes += bytes;
                }
            }
            finish(error);
        };
        // The digest first; the whole script when this master does not know it yet.
        _cluster->command(
            master, argv,
            [this, master, argv, handle](std::exception_ptr error,
                                         const redisReply *reply) mutable {
                if (error) {
                    try {
                        std::rethrow_exception(error);
                    } catch (const StoreError &failure) {
                        if (std::string_view(failure.what()).starts_with("redis: NOSCRIPT")) {
                            argv[0] = "EVAL";
                            argv[1] = shardScript.text;
                            _cluster->command(master, std::move(argv), std::move(handle));
                            return;
                        }
                    } catch (...) {
                    }
                }
                handle(error, reply);
            });
    }
}

// Each second the cluster's per-slot counts are read again without a sweep, and the total goes to
// the stored-bytes metric even when a master failed. The next timer is armed straight away,
// without waiting for this read to finish. The timer stops when it is cancelled or the store is
// stopping.
void RedisStore::scheduleSum() {
    _sumTimer->expires_after(1s);
    _sumTimer->async_wait([this](boost::system::error_code ec) {
        if (ec || _stopping) {
            return;
        }
        readShards(false, [this](std::exception_ptr, std::uint64_t total) {
            _metrics.storedBytes.store(static_cast<std::int64_t>(total), std::memory_order_relaxed);
        });
        scheduleSum();
    });
}

// done gets null once the held events have been published to the room's channel. It gets an error
// when WAIT fails, when too few replicas confirm in time, or when the flush fails.
void RedisStore::waitThenAnnounce(const std::shared_ptr<RedisConnection> &connection,
                                  const std::string &room,
                                  std::function<void(std::exception_ptr)> done) {
    // On the connection that made the change: WAIT counts the replicas holding this
    // connection's writes so far. A resend that was known is waited for too: its first
    // write may not have reached them yet.
    const auto wanted = _waitReplicas;
    connection->command(
        {"WAIT", std::to_string(wanted), std::to_string(waitReplicasTimeout.count())},
        [this, connection, room, wanted, done = std::move(done)](std::exception_ptr error,
                                                                 const redisReply *reply) mutable {
            // The reply is read only when there is no error, since a failed command may come with
            // no reply.
            if (!error && numberOf(reply) < static_cast<std::int64_t>(wanted)) {
                // Its event stays held: the next change of the room that the replicas
                // confirm sends it, the replicas having this one too by then.
                error = std::make_exception_ptr(
                    StoreError("redis: the change reached " + std::to_string(numberOf(reply)) +
                               " of the " + std::to_string(wanted) + " replicas asked in time"));
            }
            if (error) {
                done(error);
                return;
            }
            // The held list's name is built the same way keysOf builds KEYS[9], so the flush reads
            // the list the script filled.
            connection->run(flushScript, {"dovrel:{" + room + "}:held"}, {channelOf(room)},
                            [done = std::move(done)](std::exception_ptr error, const redisReply *) {
                                done(error);
                            });
        });
}

// Runs one room script and hands done the parsed answer. On a cluster the router picks the master
// of the first key's slot; otherwise the pool's connections take turns. Each answer is parsed,
// cluster byte counts are widened to the whole cluster, and a change that held an event waits for
// replicas before done is called.
template <typename T, typename Parse>
void RedisStore::runScript(const RedisScript &script, std::vector<std::string> keys,
                           std::vector<std::string> args, Completion<T> done, Parse parse) {
    const int slot = _cluster ? keySlot(keys.front()) : 0;
    // The room's id is the tag of its keys.
    const auto &first = keys.front();
    // The room is the text between the first '{' and the first '}', for example "abc" from
    // "dovrel:{abc}:order". It is used only when the answer holds a change, which never happens
    // for a sweep's std::uint64_t answer.
    std::string room = first.substr(first.find('{') + 1, first.find('}') - first.find('{') - 1);
    auto handle = [this, slot, room = std::move(room), started = std::chrono::steady_clock::now(),
                   done = std::move(done), parse = std::move(parse)](
                      std::exception_ptr error, const redisReply *reply,
                      const std::shared_ptr<RedisConnection> &connection) mutable {
        // On an error done gets a default answer.
        T answer{};
        if (!error) {
            _metrics.redisRoundTripMicros.store(
                std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count(),
                std::memory_order_relaxed);
            try {
                answer = parse(reply);
            } catch (...) {
                error = std::current_exception();
            }
        }
        // Only a stored clip, a removal with a non-zero seq and a clear carry a slot count.
        if (!error && _cluster) {
            // The script counted its own slot; the budget and the figure span them all.
            if constexpr (std::is_same_v<T, Appended>) {
                if (answer.outcome == Appended::Outcome::Stored) {
                    answer.storedBytes = noteSlotBytes(slot, answer.storedBytes);
                }
            } else if constexpr (std::is_same_v<T, Removed>) {
                if (answer.seq != 0) {
                    answer.storedBytes = noteSlotBytes(slot, answer.storedBytes);
                }
            } else if constexpr (std::is_same_v<T, Cleared>) {
                answer.storedBytes = noteSlotBytes(slot, answer.storedBytes);
            }
        }
        // Whether the script left an event in the held list. A known clip counts too, as the
        // resend case in waitThenAnnounce explains; only an over-budget append changed nothing. A
        // snapshot or a sweep never counts.
        bool changed = false;
        if constexpr (std::is_same_v<T, Appended>) {
            changed = answer.outcome != Appended::Outcome::OverBudget;
        } else if constexpr (std::is_same_v<T, Removed>) {
            changed = answer.seq != 0;
        } else if constexpr (std::is_same_v<T, Cleared>) {
            changed = true;
        }
        // WAIT must run on the connection that made the write, so this needs a connection; without
        // one done is called at once.
        if (!error && changed && _waitReplicas > 0 && connection) {
            waitThenAnnounce(connection, room,
                             [answer, done = std::move(done)](std::exception_ptr error) mutable {
                                 // When the replicas do not confirm, the answer is dropped and
                                 // done gets a default one with the error.
                                 done(error, error ? T{} : std::move(answer));
                             });
            return;
        }
        done(error, std::move(answer));
    };
    if (_cluster) {
        _cluster->run(slot, script, std::move(keys), std::move(args), std::move(handle));
        return;
    }
    // Plain round-robin; the counter may wrap around, and that only changes which connection comes
    // next.
    auto connection = _connections[_nextConnection++ % _connections.size()];
    connection->run(script, keys, std::move(args),
                    [connection, handle = std::move(handle)](std::exception_ptr error,
                                                             const redisReply *reply) mutable {
                        handle(error, reply, connection);
                    });
}

// The snapshot reply is the room's seq followed by triples of hash, timestamp and stored stem.
// With 7 elements that is seq and two clips. finishStoredClip rebuilds each clip from its stem and
// timestamp.
void RedisStore::snapshot(const std::string &room, Completion<Snapshot> done) {
    runScript<Snapshot>(snapshotScript, keysOf(room), {std::to_string(micros(_historyTtl))},
                        std::move(done), [](const redisReply *reply) {
                            Snapshot snapshot;
                            if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 1) {
                                throw StoreError("redis: unexpected answer to a history read");
                            }
                            snapshot.seq = static_cast<std::uint64_t>(numberOf(reply->element[0]));
                            snapshot.clips.reserve(reply->elements / 3);
                            // i + 2 < elements keeps only complete triples, so a short tail is
                            // ignored.
                            for (std::size_t i = 1; i + 2 < reply->elements; i += 3) {
                                const Micros stamp = numberOf(reply->element[i + 1]);
                                snapshot.clips.push_back(
                                    {std::string(textOf(reply->element[i])), stamp,
                                     std::make_shared<const std::string>(
                                         finishStoredClip(textOf(reply->element[i + 2]), stamp))});
                            }
                            return snapshot;
                        });
}

void RedisStore::append(const std::string &room, const std::string &hash, std::string stem,
                        bool resend, Completion<Appended> done) {
    // The arguments must stay in this order, since the script reads them by position. The last one
    // is the cluster's bytes outside this slot, or 0 on a lone server, where the script's own
    // counter covers everything.
    runScript<Appended>(
        appendScript, keysOf(room),
        {hash, std::move(stem), resend ? "1" : "0", std::to_string(_limits.maxClips),
         std::to_string(_limits.maxBytes), std::to_string(clipStemSuffixBytes),
         std::to_string(micros(_historyTtl)), std::to_string(micros(_limits.tombstoneTtl)),
         channelOf(room), std::to_string(inlineStemBytes),
         std::to_string(keyTtlSeconds(_historyTtl)), std::to_string(_maxStoredBytes),
         std::to_string(renewalMicros(_historyTtl)), std::to_string(evictedLargeClipGrace.count()),
         std::to_string(_cluster ? bytesBeside(keySlot(room)) : 0)},
        std::move(done), [](const redisReply *reply) {
            if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 1) {
                throw StoreError("redis: unexpected answer to an append");
            }
            Appended appended;
            // Code 0 means the hash was already known and code 2 means the budget was exceeded.
            // Any other code leaves the outcome at its default and reads the timestamp, seq and
            // stored bytes from elements 1 to 3.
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

// The watermark arguments remove and clear have in common: cutoff, tombstone age in µs, tombstone
// cap, channel, stem suffix size, key life in seconds, tombstone age in seconds. remove puts its
// hashes after these seven.
std::vector<std::string> RedisStore::watermarkArgs(const std::string &room, Micros before) const {
    return {std::to_string(before),
            std::to_string(micros(_limits.tombstoneTtl)),
            std::to_string(_limits.maxTombstones),
            channelOf(room),
            std::to_string(clipStemSuffixBytes),
            std::to_string(keyTtlSeconds(_historyTtl)),
            std::to_string(_limits.tombstoneTtl.count())};
}

void RedisStore::remove(const std::string &room, const std::vector<std::string> &hashes,
                        Micros before, Completion<Removed> done) {
    auto args = watermarkArgs(room, before);
    args.insert(args.end(), hashes.begin(), hashes.end());
    runScript<Removed>(
        removeScript, keysOf(room), std::move(args), std::move(done), [](const redisReply *reply) {
            // A removal answers seq, a flag for newer clips kept, the array of hashes actually
            // removed, and stored bytes. A seq of 0 means nothing changed, so no event is held and
            // no slot count is noted.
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

void RedisStore::clear(const std::string &room, Micros before, Completion<Cleared> done) {
    runScript<Cleared>(clearScript, keysOf(room), watermarkArgs(room, before), std::move(done),
                       [](const redisReply *reply) {
                           // A clear answers the new seq and the stored bytes.
                           if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) {
                               throw StoreError("redis: unexpected answer to a clear");
                           }
                           return Cleared{static_cast<std::uint64_t>(numberOf(reply->element[0])),
                                          static_cast<std::uint64_t>(numberOf(reply->element[1]))};
                       });
}

// A lone server sweeps with one script call in this process. On a cluster each master sweeps its
// own slots through readShards, which also refreshes the byte counts.
void RedisStore::sweepIdleRooms(Completion<std::uint64_t> done) {
    if (_cluster) {
        readShards(true, std::move(done));
        return;
    }
    // A room's idle entry is renewed only now and then: it may be a renewal interval
    // older than the room's last change.
    auto keys = keysOf("");
    // Dropping the five room keys leaves the relay-wide keys from KEYS[6] on, and keysOf("") is
    // used only for their names.
    keys.erase(keys.begin(), keys.begin() + 5);
    // A bounded batch per call: the script holds Redis for its whole run.
    runScript<std::uint64_t>(
        sweepScript, std::move(keys),
        {std::to_string(micros(_historyTtl) + renewalMicros(_historyTtl)), "1000"}, std::move(done),
        [](const redisReply *reply) {
            // A negative or unreadable answer counts as 0 rooms swept.
            return static_cast<std::uint64_t>(std::max<std::int64_t>(0, numberOf(reply)));
        });
}

// -- events ------------------------------------------------------------------------

void RedisStore::start(Listener &listener) {
    // Set before the thread starts, so any event the thread delivers has a listener.
    _listener = &listener;
    if (_cluster) {
        scheduleSum();
    }
    _subscriber = std::thread([this] { runSubscriber(); });
    // Until the subscriber's connections are up, every join is refused with "try again
    // later": the relay says it listens only once they are, or once the first try has
    // failed (then it is logged, and it is an outage like any other).
    std::unique_lock lock(_subMutex);
    // start returns once the subscriber's first round has ended, whether it succeeded or failed,
    // or when the store is stopping.
    _subWake.wait(lock, [this] { return _firstAttemptDone || _stopping.load(); });
}

// Runs after every round, but it notifies start only the first time.
void RedisStore::endFirstAttempt() {
    const std::lock_guard lock(_subMutex);
    if (!_firstAttemptDone) {
        _firstAttemptDone = true;
        _subWake.notify_all();
    }
}

// While the subscriber is down the join fails at once. Otherwise the channel's want count grows,
// an SSUBSCRIBE is queued and a waiter with a deadline is added, and done later runs on the
// subscriber thread. Two subscribes to one channel queue two SSUBSCRIBEs, and each confirmation
// completes the oldest waiter.
void RedisStore::subscribe(const std::string &room, Completion<bool> done) {
    if (!_available) {
        done(std::make_exception_ptr(StoreError("redis is unreachable")), false);
        return;
    }
    const std::string channel = channelOf(room);
    {
        const std::lock_guard lock(_subMutex);
        ++_wanted[channel];
        _requests.push_back({true, channel});
        _waiting[channel].push_back(
            {std::move(done), std::chrono::steady_clock::now() + subscribeTimeout});
    }
    const std::uint64_t one = 1;
    (void)!write(_wakeFd, &one, sizeof one);
}

// The caller holds _subMutex. An unknown channel is ignored, and SUNSUBSCRIBE is queued only when
// the last want goes: two subscribes need two drops.
void RedisStore::dropChannel(const std::string &channel) {
    const auto it = _wanted.find(channel);
    if (it == _wanted.end() || --it->second > 0) {
        return;
    }
    _wanted.erase(it);
    _requests.push_back({false, channel});
}

void RedisStore::unsubscribe(const std::string &room) {
    {
        const std::lock_guard lock(_subMutex);
        // The count is dropped under the lock, and the eventfd write wakes the poll so the
        // SUNSUBSCRIBE is sent soon.
        dropChannel(channelOf(room));
    }
    const std::uint64_t one = 1;
    (void)!write(_wakeFd, &one, sizeof one);
}

// All waiters share one timeout and join in order, so within a channel the earliest deadline is at
// the front and the scan stops at the first one not yet due. Each expired waiter gives up its
// want. The completions run after the lock is released, so they may subscribe or unsubscribe
// again.
void RedisStore::expireWaiting() {
    std::vector<Completion<bool>> late;
    {
        const auto now = std::chrono::steady_clock::now();
        const std::lock_guard lock(_subMutex);
        for (auto it = _waiting.begin(); it != _waiting.end();) {
            auto &waiters = it->second;
            while (!waiters.empty() && waiters.front().deadline <= now) {
                late.push_back(std::move(waiters.front().done));
                waiters.pop_front();
                dropChannel(it->first);
            }
            it = waiters.empty() ? _waiting.erase(it) : std::next(it);
        }
    }
    for (auto &done : late) {
        done(std::make_exception_ptr(StoreError("redis did not confirm a subscription in time")),
             false);
    }
}

// After a link is lost every pending subscribe fails and gives up its want. Channels that were
// already confirmed keep their counts and are subscribed again on the next round.
void RedisStore::failWaiting() {
    std::vector<Completion<bool>> failed;
    {
        const std::lock_guard lock(_subMutex);
        for (auto &[channel, waiters] : _waiting) {
            for (auto &waiter : waiters) {
                failed.push_back(std::move(waiter.done));
                dropChannel(channel);
            }
        }
        _waiting.clear();
    }
    for (auto &done : failed) {
        done(std::make_exception_ptr(StoreError("redis connection lost")), false);
    }
}

// Each round opens the links, requeues every wanted channel, marks Redis available and serves
// until something throws. It then marks Redis unavailable, fails the pending subscribes, tells the
// listener once per outage and waits the back-off. The stop flag ends both the serving and the
// wait.
void RedisStore::runSubscriber() {
    auto backoff = std::chrono::milliseconds(firstBackoff);
    bool logged = false;
    while (!_stopping) {
        try {
            std::vector<Link> links;
            if (_cluster) {
                // One subscriber per master: a room's channel is in its slot, served by
                // that slot's master alone.
                for (const auto &[master, slots] : _cluster->masterSlots()) {
                    // Each master gets two connections: a subscribed connection accepts only
                    // subscribe commands and PING, so large clips are fetched on the second one.
                    links.push_back({master, connect(master), connect(master)});
                }
                if (links.empty()) {
                    throw StoreError("redis cluster: no master known");
                }
            } else {
                links.push_back({{_address.host, _address.port}, connect(), connect()});
            }
            {
                // Whatever was wanted before the connection was lost is wanted again;
                // the queue only held changes to it.
                const std::lock_guard lock(_subMutex);
                // The old queue only held changes to _wanted, which is now resent in full, so
                // nothing is lost by clearing it.
                _requests.clear();
                for (const auto &[channel, count] : _wanted) {
                    _requests.push_back({true, channel});
                }
            }
            // Set only after the links are open and the queue rebuilt, so a subscribe accepted
            // from now on is sent on these links.
            _available = true;
            _metrics.redisUp.store(1, std::memory_order_relaxed);
            if (logged) {
                logLine("redis is reachable again");
            }
            logged = false;
            backoff = firstBackoff;
            endFirstAttempt();
            serveSubscription(links);
        } catch (const std::exception &error) {
            if (_cluster) {
                _cluster->markStale(); // a master lost, or a slot moved: the map is read again
            }
            if (!logged) {
                logLine(std::string("redis unreachable: ") + error.what() +
                        "; retrying with back-off");
                logged = true;
            }
        }
        // Also runs after a failed first round, so start returns even when Redis is down at
        // start-up.
        endFirstAttempt();
        // exchange reports whether this round had been available, so onUnavailable fires once per
        // outage and not on every failed retry.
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

// A lone server has one link. On a cluster the channel's tag gives the slot of its room, and a
// master that is unknown or has no link throws, which ends the round so the links are rebuilt with
// a fresh map.
std::size_t RedisStore::linkFor(const std::vector<Link> &links, const std::string &channel) const {
    if (!_cluster) {
        return 0;
    }
    const auto master = _cluster->masterOf(keySlot(channel));
    for (std::size_t i = 0; master && i < links.size(); ++i) {
        if (links[i].node == *master) {
            return i;
        }
    }
    throw StoreError("redis cluster: the slots moved; subscribing again");
}

// Each turn sends the queued (un)subscribes on their links, pings idle links, expires late waiters
// and flushes every output buffer. It then polls the links and the eventfd for at most 250 ms, so
// pings and deadlines are checked at least that often, and reads whatever arrived. Any throw ends
// the turn and returns to runSubscriber.
void RedisStore::serveSubscription(std::vector<Link> &links) {
    for (auto &link : links) {
        // Counting the last ping from now means the first PING goes out a second after the links
        // open.
        link.lastPing = link.pingSentAt = std::chrono::steady_clock::now();
    }
    const auto lost = [](redisContext *context, const char *what) {
        return StoreError(std::string(what) + ": " +
                          (context->errstr[0] ? context->errstr : "connection lost"));
    };
    std::vector<pollfd> fds(links.size() + 1);
    while (!_stopping) {
        std::deque<Request> requests;
        {
            const std::lock_guard lock(_subMutex);
            // The swap takes the whole queue in one step, leaving an empty one for the other
            // threads to fill.
            requests.swap(_requests);
        }
        for (const auto &request : requests) {
            const char *argv[] = {request.subscribe ? "SSUBSCRIBE" : "SUNSUBSCRIBE",
                                  request.channel.c_str()};
            const std::size_t lengths[] = {std::strlen(argv[0]), request.channel.size()};
            redisAppendCommandArgv(links[linkFor(links, request.channel)].subscriber->context(), 2,
                                   argv, lengths);
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto &link : links) {
            redisContext *context = link.subscriber->context();
            // A link has at most one PING waiting for its answer; reading a pong clears the flag.
            if (!link.pinging && now - link.lastPing >= pingInterval) {
                const char *argv[] = {"PING"};
                const std::size_t lengths[] = {4};
                redisAppendCommandArgv(context, 1, argv, lengths);
                link.pingSentAt = link.lastPing = now;
                link.pinging = true;
            }
            // A PING sent at time t with no pong by t + 3 s ends the round.
            if (link.pinging && now - link.pingSentAt >= pingTimeout) {
                throw StoreError("redis stopped answering");
            }
        }
        expireWaiting();
        for (std::size_t i = 0; i < links.size(); ++i) {
            redisContext *context = links[i].subscriber->context();
            int done = 0;
            while (!done) {
                // redisBufferWrite sends part of the output buffer and sets done once it is empty;
                // the socket is blocking under the command timeout.
                if (redisBufferWrite(context, &done) != REDIS_OK) {
                    throw lost(context, "redis write failed");
                }
            }
            fds[i] = {context->fd, POLLIN, 0};
        }
        fds.back() = {_wakeFd, POLLIN, 0};
        // EINTR counts as a wakeup with nothing ready.
        if (poll(fds.data(), fds.size(), 250) < 0 && errno != EINTR) {
            throw StoreError("poll failed");
        }
        // Reading clears the eventfd's counter, so it does not stay readable and turn the poll
        // into a busy loop.
        if (fds.back().revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!read(_wakeFd, &count, sizeof count);
        }
        for (std::size_t i = 0; i < links.size(); ++i) {
            // A hang-up or error is read as well, so the failure shows up as a read error.
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                readSubscription(links[i]);
            }
        }
    }
}

// Reads once from the socket, then takes every complete reply already buffered; a null reply means
// no complete one is left. An error reply ends the round.
void RedisStore::readSubscription(Link &link) {
    redisContext *context = link.subscriber->context();
    const auto lost = [context](const char *what) {
        return StoreError(std::string(what) + ": " +
                          (context->errstr[0] ? context->errstr : "connection lost"));
    };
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
        const bool plainPong = reply->type == REDIS_REPLY_STATUS && textOf(reply.get()) == "PONG";
        const bool subscribedPong = reply->type == REDIS_REPLY_ARRAY && reply->elements >= 1 &&
                                    textOf(reply->element[0]) == "pong";
        if (plainPong || subscribedPong) {
            _metrics.redisRoundTripMicros.store(
                std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - link.pingSentAt)
                    .count(),
                std::memory_order_relaxed);
            link.pinging = false;
            continue;
        }
        // Anything else that is not an array of at least kind and channel is ignored.
        if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 2) {
            continue;
        }
        const auto kind = textOf(reply->element[0]);
        const std::string channel(textOf(reply->element[1]));
        // A confirmation completes the oldest waiter of its channel. Confirmations of resubscribes
        // after a reconnect find no waiter and do nothing.
        if (kind == "ssubscribe") {
            Completion<bool> confirmed;
            {
                const std::lock_guard lock(_subMutex);
                auto it = _waiting.find(channel);
                if (it != _waiting.end()) {
                    confirmed = std::move(it->second.front().done);
                    it->second.pop_front();
                    if (it->second.empty()) {
                        _waiting.erase(it);
                    }
                }
            }
            if (confirmed) {
                confirmed(nullptr, true);
            }
        } else if (kind == "smessage" && reply->elements >= 3) {
            handleEvent(*link.fetcher, channel, std::string(textOf(reply->element[2])));
        } else if (kind == "sunsubscribe" && _cluster) {
            // A cluster drops a channel's subscribers when its slot moves to another
            // master: while the channel is still wanted, subscribe again where it went.
            const std::lock_guard lock(_subMutex);
            if (_wanted.contains(channel)) {
                throw StoreError("redis cluster: a room's slot moved; subscribing again");
            }
        }
    }
}

// Drops events whose channel has no {room} tag, fewer than three lines, or an unknown kind. The
// lines are kind, seq and publish time in µs, then data for each kind: "p" has timestamp, hash and
// stem (empty when large), "d" has the removed hashes, and "c" has the clips remaining. It runs on
// the subscriber thread, which also runs the listener.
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
            // A trailing newline gives an empty last line. For "p\n7\nT\n123\nh\n" the lines are
            // p, 7, T, 123, h and an empty stem, which marks a large clip.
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
    // Lag is this node's wall clock minus the publish time, kept at 0 or more when the clocks
    // disagree.
    _metrics.pubsubLagMicros.store(std::max<std::int64_t>(0, systemNow() - number(lines[2])),
                                   std::memory_order_relaxed);
    // A "p" event with fewer than six lines fails the other kinds' checks too and is dropped.
    if (lines[0] == "p" && lines.size() >= 6) {
        event.kind = RoomEvent::Kind::Clip;
        event.clip.timestamp = number(lines[3]);
        event.clip.hash = std::string(lines[4]);
        if (!lines[5].empty()) {
            event.clip.body = std::make_shared<const std::string>(
                finishStoredClip(lines[5], event.clip.timestamp));
        } else {
            // Large: fetched once here for every member of this node. A clip moved or
            // removed meanwhile is left to the event that did so; one evicted meanwhile
            // is still found.
            auto fetchKeys = keysOf(event.room);
            // Keeping the first five keys and then dropping meta and removed leaves order, clips
            // and gone, the keys fetchScript takes.
            fetchKeys.erase(fetchKeys.begin() + 5, fetchKeys.end());
            fetchKeys.erase(fetchKeys.begin() + 2, fetchKeys.begin() + 4);
            // A blocking call on the subscriber thread; a failure throws and ends the round like
            // any other link failure.
            const auto reply = fetcher.run(fetchScript, fetchKeys, {event.clip.hash});
            // The body is set only when the stored timestamp matches the event's; a clip stored
            // again with a new timestamp, or one gone for good, leaves the event without a body.
            if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 &&
                numberOf(reply->element[0]) == event.clip.timestamp) {
                event.clip.body = std::make_shared<const std::string>(
                    finishStoredClip(textOf(reply->element[1]), event.clip.timestamp));
            }
        }
    } else if (lines[0] == "d") {
        event.kind = RoomEvent::Kind::Deleted;
        // Every line after the publish time is a removed hash.
        for (std::size_t i = 3; i < lines.size(); ++i) {
            event.hashes.emplace_back(lines[i]);
        }
    } else if (lines[0] == "c" && lines.size() >= 4) {
        event.kind = RoomEvent::Kind::Cleared;
        event.remaining = static_cast<std::size_t>(number(lines[3]));
    } else {
        return;
    }
    // The listener runs on the subscriber thread, which reads nothing more until it returns.
    _listener->onEvent(event);
}

} // namespace dovrel::relay
