#pragma once

#include "relay/metrics.h"
#include "relay/redis_cluster.h"
#include "relay/redis_connection.h"
#include "relay/shared_rooms.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dovrel::relay {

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
/// Connections: commands go over a few pipelined connections driven by the relay's
/// io_context (redis_connection.h), each command to the next one in turn, and nothing
/// waits for their replies; events arrive on one subscriber connection owned by a
/// thread of its own, which also fetches large clips named by an event.
class RedisStore final : public SharedRooms {
public:
    /// `connections`: how many command connections; they are served by `io`'s threads.
    /// When the first node that answers is of a Redis Cluster, each room's commands go to
    /// the master of its slot instead, over one connection per master. `waitReplicas`:
    /// how many replicas must hold a clip before it is acknowledged (0: no wait).
    RedisStore(boost::asio::io_context &io, RedisAddress address, RoomLimits limits,
               std::uint64_t maxStoredBytes, std::chrono::seconds historyTtl, Metrics &metrics,
               unsigned connections, unsigned waitReplicas = 0);
    ~RedisStore() override;

    void start(Listener &listener) override;
    /// Once `io` no longer runs: commands in flight are dropped, their completions not
    /// called.
    void stop() override;
    void snapshot(const std::string &room, Completion<Snapshot> done) override;
    void append(const std::string &room, const std::string &hash, std::string stem, bool resend,
                Completion<Appended> done) override;
    void remove(const std::string &room, const std::vector<std::string> &hashes, Micros before,
                Completion<Removed> done) override;
    void clear(const std::string &room, Micros before, Completion<Cleared> done) override;
    void sweepIdleRooms(Completion<std::uint64_t> done) override;
    void subscribe(const std::string &room, Completion<bool> done) override;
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

    std::vector<std::shared_ptr<RedisConnection>> _connections;
    std::atomic<unsigned> _nextConnection{0};
    unsigned _waitReplicas = 0;

    // On a cluster: the router, and the bytes each slot's counter held when last read,
    // summed over every master once a second (the budget spans the whole cluster).
    std::shared_ptr<RedisCluster> _cluster;
    std::unique_ptr<boost::asio::steady_timer> _sumTimer;
    mutable std::mutex _bytesMutex;
    std::vector<std::int64_t> _slotBytes;
    std::int64_t _clusterBytes = 0;

    // The subscriber's side: what it should subscribe to, and who waits for it.
    std::mutex _subMutex;
    std::condition_variable _subWake; // backoff between reconnects; the first attempt's end
    bool _firstAttemptDone = false;
    std::map<std::string, int> _wanted;
    std::deque<Request> _requests;
    struct Waiter {
        Completion<bool> done;
        std::chrono::steady_clock::time_point deadline;
    };
    std::map<std::string, std::deque<Waiter>> _waiting;
    int _wakeFd = -1;
    std::thread _subscriber;

    [[nodiscard]] std::string channelOf(const std::string &room) const;
    [[nodiscard]] std::vector<std::string> keysOf(const std::string &room) const;
    /// What the delete and clear scripts both take first: the watermark, the tombstones'
    /// life and count, the room's channel and the key lifetimes.
    [[nodiscard]] std::vector<std::string> watermarkArgs(const std::string &room,
                                                         Micros before) const;
    [[nodiscard]] std::unique_ptr<Connection> connect() const;
    [[nodiscard]] std::unique_ptr<Connection> connect(const ClusterNode &node) const;
    /// Finds the first node that answers; on a cluster, reads its map and makes the router.
    void open(boost::asio::io_context &io);
    /// On a cluster: what every other slot holds, as last summed.
    [[nodiscard]] std::int64_t bytesBeside(int slot) const;
    /// On a cluster: records a slot's counter as a script answered it, and gives the
    /// bytes stored over the whole cluster.
    [[nodiscard]] std::uint64_t noteSlotBytes(int slot, std::uint64_t bytes);
    /// On a cluster: reads every master's slot counters (and sweeps idle rooms if
    /// `sweep`); `done` gets the cluster-wide total once every master answered.
    void readShards(bool sweep, Completion<std::uint64_t> done);
    void scheduleSum();
    /// WAITs for the replicas asked for on `connection`, then publishes the room's held
    /// events; `done` gets the error when either failed.
    void waitThenAnnounce(const std::shared_ptr<RedisConnection> &connection,
                          const std::string &room, std::function<void(std::exception_ptr)> done);
    /// Runs the script on the next command connection; `parse` turns its reply into
    /// the answer, on that connection's strand.
    template <typename T, typename Parse>
    void runScript(const RedisScript &script, std::vector<std::string> keys,
                   std::vector<std::string> args, Completion<T> done, Parse parse);
    /// Under _subMutex: one subscription of the channel less.
    void dropChannel(const std::string &channel);
    /// Fails the subscriptions not confirmed by their deadline.
    void expireWaiting();
    void runSubscriber();
    /// Lets `start` return: the subscriber's first connection attempt has ended.
    void endFirstAttempt();
    /// A subscriber and a fetcher connection to one master (the one server when not a
    /// cluster).
    struct Link {
        ClusterNode node;
        std::unique_ptr<Connection> subscriber;
        std::unique_ptr<Connection> fetcher;
        std::chrono::steady_clock::time_point lastPing{};
        std::chrono::steady_clock::time_point pingSentAt{};
        bool pinging = false;
    };
    void serveSubscription(std::vector<Link> &links);
    /// Which link's master serves the channel; throws when none does (the map moved on).
    void readSubscription(Link &link);
    std::size_t linkFor(const std::vector<Link> &links, const std::string &channel) const;
    void failWaiting();
    void handleEvent(Connection &fetcher, const std::string &channel, const std::string &payload);
};

} // namespace dovrel::relay
