#pragma once

#include "relay/metrics.h"
#include "relay/shared_rooms.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dovrel::relay {

/// Where the Redis server is: "redis://HOST:PORT[/DB]".
struct RedisAddress {
    std::string host;
    int port = 6379;
    int db = 0;
    std::string password; ///< from --redis-password-file; empty for none
};

/// Reads "redis://HOST:PORT[/DB]"; throws StoreError naming what is wrong. "rediss://"
/// is refused: the hiredis Debian ships has no TLS.
[[nodiscard]] RedisAddress parseRedisAddress(const std::string &spec);

/// Rooms kept in Redis and shared by every relay node using the same server.
///
/// Each room lives under keys tagged with its id (the SHA-256 of its token), so that a
/// Redis Cluster keeps them in one slot: a sorted set of hashes scored by timestamp
/// (the order), a hash of hash -> clip without its timestamp, a hash of counters
/// (last timestamp, last event number, bytes), a sorted set of removed hashes and the
/// large clips evicted lately; relay-wide keys count the bytes stored, for the
/// stored-bytes budget. Every change is one Lua script (redis_scripts.h), which stamps
/// with the Redis server's clock, trims, and announces the change with SPUBLISH on the
/// room's channel.
///
/// Connections: commands go over a small pool of blocking connections, taken by the
/// calling thread for one round trip; events arrive on one subscriber connection owned
/// by a thread of its own, which also fetches large clips named by an event.
class RedisStore final : public SharedRooms {
public:
    RedisStore(RedisAddress address, RoomLimits limits, std::uint64_t maxStoredBytes,
               std::chrono::seconds historyTtl, Metrics &metrics);
    ~RedisStore() override;

    void start(Listener &listener) override;
    void stop() override;
    Snapshot snapshot(const std::string &room) override;
    Appended append(const std::string &room, const std::string &hash, const std::string &stem,
                    bool resend) override;
    Removed remove(const std::string &room, const std::vector<std::string> &hashes,
                   Micros before) override;
    Cleared clear(const std::string &room, Micros before) override;
    std::uint64_t sweepIdleRooms() override;
    void subscribe(const std::string &room) override;
    void unsubscribe(const std::string &room) override;
    bool available() const override { return _available.load(); }

    class Connection;

private:
    struct Request {
        bool subscribe = true;
        std::string channel;
    };

    RedisAddress _address;
    RoomLimits _limits;
    std::uint64_t _maxStoredBytes;
    std::chrono::seconds _historyTtl;
    Metrics &_metrics;
    Listener *_listener = nullptr;
    std::atomic<bool> _available{false};
    std::atomic<bool> _stopping{false};

    std::mutex _poolMutex;
    std::vector<std::unique_ptr<Connection>> _idle;
    // Counts the subscriber's connections: pooled connections older than the current
    // one were made before Redis went away, and are not used again.
    std::atomic<unsigned> _generation{0};

    // The subscriber's side: what it should subscribe to, and who waits for it.
    std::mutex _subMutex;
    std::condition_variable _subWake; // backoff between reconnects; the first attempt's end
    bool _firstAttemptDone = false;
    std::map<std::string, int> _wanted;
    std::deque<Request> _requests;
    std::map<std::string, std::deque<std::shared_ptr<std::promise<void>>>> _waiting;
    int _wakeFd = -1;
    std::thread _subscriber;

    [[nodiscard]] std::string channelOf(const std::string &room) const;
    [[nodiscard]] std::vector<std::string> keysOf(const std::string &room) const;
    /// What the delete and clear scripts both take first: the watermark, the tombstones'
    /// life and count, the room's channel and the key lifetimes.
    [[nodiscard]] std::vector<std::string> watermarkArgs(const std::string &room,
                                                         Micros before) const;
    [[nodiscard]] std::unique_ptr<Connection> connect() const;
    template <typename Body>
    auto withConnection(Body body);
    void runSubscriber();
    /// Lets `start` return: the subscriber's first connection attempt has ended.
    void endFirstAttempt();
    void serveSubscription(Connection &subscriber, Connection &fetcher);
    void failWaiting();
    void handleEvent(Connection &fetcher, const std::string &channel, const std::string &payload);
};

} // namespace dovrel::relay
