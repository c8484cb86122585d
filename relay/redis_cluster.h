#pragma once

// Commands to a Redis Cluster: each goes to the master serving its slot, over one
// pipelined connection per master, and follows the redirections a master answers with
// when the map this node holds has gone out of date (a failover, a slot moved).

#include "relay/redis_connection.h"
#include "relay/slot_map.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::relay {

/// A hash tag whose slot is `slot` (0..16383): a key "x:{TAG}:y" lands in that slot. The
/// same on every relay node, so that nodes agree on the keys each slot's counters use.
[[nodiscard]] const std::string &slotTag(int slot);

/// What to do with a command's error reply on a cluster.
struct ClusterAction {
    enum class Kind {
        Fail,    ///< hand the error to the caller
        Resend,  ///< the slot moved: send again where the map now says (MOVED)
        Ask,     ///< this command once to `redirection.node`, after ASKING
        Refresh, ///< hand the error on, and read the map again soon (node lost, cluster down)
    };
    Kind kind = Kind::Fail;
    Redirection redirection;
};

/// Decides on one failed command: `error` as the connection reports it ("redis: MOVED …"
/// for Redis's own error replies, anything else for a lost connection), `redirections`
/// how many this command has followed already. A command follows at most
/// `maxRedirections`, so that a map in flux cannot bounce one forever.
[[nodiscard]] ClusterAction clusterAction(std::string_view error, std::string_view askedHost,
                                          int redirections);
inline constexpr int maxRedirections = 5;

class RedisCluster : public std::enable_shared_from_this<RedisCluster> {
public:
    using Handler = RedisConnection::Handler;

    /// `address` gives the password (every node shares it) and the first seed; `seeds`
    /// the other nodes named, tried when no master answers for the map.
    RedisCluster(boost::asio::io_context &io, RedisAddress address, std::vector<ClusterNode> seeds,
                 SlotMap map);
    ~RedisCluster();
    RedisCluster(const RedisCluster &) = delete;
    RedisCluster &operator=(const RedisCluster &) = delete;

    void start();
    /// As RedisConnection::stop, for every master's connection.
    void stop();

    /// Runs the script on the master of `slot`; the handler is called once, as
    /// RedisConnection's are. `connection` gets where it ran, for a command that must
    /// follow on the same connection (WAIT).
    using Ran = std::function<void(std::exception_ptr error, const redisReply *reply,
                                   const std::shared_ptr<RedisConnection> &connection)>;
    void run(int slot, const RedisScript &script, std::vector<std::string> keys,
             std::vector<std::string> args, Ran handler);
    /// Sends a command to one master as it is, with no redirection followed.
    void command(const ClusterNode &master, std::vector<std::string> args, Handler handler);

    /// The masters and the slots each serves, as the map says now.
    [[nodiscard]] std::vector<std::pair<ClusterNode, std::vector<int>>> masterSlots() const;
    [[nodiscard]] std::optional<ClusterNode> masterOf(int slot) const;
    /// Reads the map again within a moment.
    void markStale();

private:
    struct Attempt;

    boost::asio::io_context &_io;
    RedisAddress _address;
    std::vector<ClusterNode> _seeds;
    boost::asio::steady_timer _timer;

    mutable std::mutex _mutex;
    SlotMap _map;
    std::map<std::pair<std::string, int>, std::shared_ptr<RedisConnection>> _connections;
    bool _refreshing = false;
    bool _stopped = false;

    /// Under _mutex.
    std::shared_ptr<RedisConnection> connectionTo(const ClusterNode &node);
    void send(std::shared_ptr<Attempt> attempt);
    void scheduleRefresh();
    void refresh();
    void tryRefresh(std::shared_ptr<std::vector<ClusterNode>> candidates, std::size_t next,
                    bool slots);
};

} // namespace dovrel::relay
