/*
 * Runs Lua scripts on whichever Redis Cluster master serves a slot, keeping one RedisConnection
 * per node and a SlotMap shared under _mutex. run packs a call into an Attempt, and send picks its
 * node: an ASK target if one is pending, else the slot's master. On an error clusterAction chooses
 * between following a MOVED (update the map, resend), an ASK (one resend preceded by ASKING),
 * re-reading the map, or failing. refresh and tryRefresh re-read the map from known masters and
 * then seeds, asking CLUSTER SHARDS and falling back to CLUSTER SLOTS. markStale and a 250 ms
 * timer trigger this, and _refreshing keeps it to one at a time.
 */
#include "relay/redis_cluster.h"

#include "relay/log.h"
#include "relay/reply_tree.h"

#include <boost/asio/post.hpp>
#include <hiredis/hiredis.h>

namespace dovrel::relay {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How soon a map marked stale is read again, and again while no node gives a whole one.
constexpr auto refreshTick = 250ms;

// Reduces a failure to its message text, since clusterAction decides from the text alone; anything
// not derived from std::exception reads "unknown failure".
std::string errorText(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &failure) {
        return failure.what();
    } catch (...) {
        return "unknown failure";
    }
}

} // namespace

// The table is built once, on first call, by counting up through decimal strings until each of the
// clusterSlots slots has the first one keySlot places there. at() throws for a slot outside 0 to
// clusterSlots - 1.
const std::string &slotTag(int slot) {
    // The first of "0", "1", "2", … to fall in each slot: short, and found in a few ms.
    static const std::vector<std::string> tags = [] {
        std::vector<std::string> found(clusterSlots);
        int missing = clusterSlots;
        for (unsigned long n = 0; missing > 0; ++n) {
            auto tag = std::to_string(n);
            auto &entry = found[static_cast<std::size_t>(keySlot(tag))];
            if (entry.empty()) {
                entry = std::move(tag);
                --missing;
            }
        }
        return found;
    }();
    return tags.at(static_cast<std::size_t>(slot));
}

// Errors prefixed "redis: " are replies from a server; anything else is a failure to reach one.
// Refresh means this call fails and the slot map is read again. Resend and Ask send the call once
// more elsewhere. Fail just passes the error on.
ClusterAction clusterAction(std::string_view error, std::string_view askedHost, int redirections) {
    constexpr std::string_view replied = "redis: ";
    if (!error.starts_with(replied)) {
        // The master is gone or unreachable: a failover may be under way.
        return {ClusterAction::Kind::Refresh, {}};
    }
    const auto text = error.substr(replied.size());
    for (const std::string_view moving : {"CLUSTERDOWN", "READONLY", "LOADING", "MASTERDOWN"}) {
        if (text.starts_with(moving)) {
            return {ClusterAction::Kind::Refresh, {}};
        }
    }
    // A reply that is neither a moving state nor a redirection, or a redirection that does not
    // parse, is an ordinary error: Fail.
    std::optional<Redirection> redirection;
    try {
        redirection = parseRedirection(text, askedHost);
    } catch (const SlotMapError &) {
        return {ClusterAction::Kind::Fail, {}};
    }
    if (!redirection) {
        return {ClusterAction::Kind::Fail, {}};
    }
    // With redirections already at maxRedirections, a further MOVED or ASK is not followed.
    if (redirections >= maxRedirections) {
        // Still moving after this many: the caller fails, and the map is read afresh.
        return {ClusterAction::Kind::Refresh, {}};
    }
    return {redirection->kind == Redirection::Kind::Moved ? ClusterAction::Kind::Resend
                                                          : ClusterAction::Kind::Ask,
            *redirection};
}

/// One script on its way, with what it needs to be sent again elsewhere.
struct RedisCluster::Attempt {
    // script is only pointed to, so the RedisScript passed to run must outlive every resend.
    // redirections counts MOVED and ASK hops together. ask holds the node an ASK named and is used
    // for the next send only.
    int slot = 0;
    const RedisScript *script = nullptr;
    std::vector<std::string> keys;
    std::vector<std::string> args;
    Ran handler;
    int redirections = 0;
    std::optional<ClusterNode> ask;
};

RedisCluster::RedisCluster(asio::io_context &io, RedisAddress address,
                           std::vector<ClusterNode> seeds, SlotMap map)
    : _io(io)
    , _address(std::move(address))
    , _seeds(std::move(seeds))
    , _timer(io)
    , _map(std::move(map)) {
    // The configured address leads the seeds, so refresh tries it before the other starting nodes
    // once none of the known masters answers.
    _seeds.insert(_seeds.begin(), ClusterNode{_address.host, _address.port});
}

RedisCluster::~RedisCluster() {
    stop();
}

// Opens a connection to each master of the initial map and starts the timer. scheduleRefresh calls
// shared_from_this, so the cluster must already be owned by a shared_ptr.
void RedisCluster::start() {
    const std::lock_guard lock(_mutex);
    for (const auto &master : _map.masters()) {
        (void)connectionTo(master);
    }
    scheduleRefresh();
}

// Once _stopped is set, send, command, refresh and the timer tick start nothing new. The
// connections are taken out under the lock and stopped outside it; a second call, as from the
// destructor, finds none left.
void RedisCluster::stop() {
    std::map<std::pair<std::string, int>, std::shared_ptr<RedisConnection>> connections;
    {
        const std::lock_guard lock(_mutex);
        _stopped = true;
        connections.swap(_connections);
    }
    _timer.cancel();
    for (const auto &[node, connection] : connections) {
        connection->stop();
    }
}

// Must be called with _mutex held. Creates one connection per host and port on first use, copying
// the configured address so its other settings carry over, and reuses it after that.
std::shared_ptr<RedisConnection> RedisCluster::connectionTo(const ClusterNode &node) {
    auto &connection = _connections[{node.host, node.port}];
    if (!connection) {
        auto address = _address;
        address.host = node.host;
        address.port = node.port;
        address.db = 0; // a cluster has no other
        connection = std::make_shared<RedisConnection>(_io, std::move(address));
        connection->start();
    }
    return connection;
}

// Bundles the call so a redirection can resend it with the same keys, arguments and handler.
void RedisCluster::run(int slot, const RedisScript &script, std::vector<std::string> keys,
                       std::vector<std::string> args, Ran handler) {
    auto attempt = std::make_shared<Attempt>();
    attempt->slot = slot;
    attempt->script = &script;
    attempt->keys = std::move(keys);
    attempt->args = std::move(args);
    attempt->handler = std::move(handler);
    send(std::move(attempt));
}

void RedisCluster::send(std::shared_ptr<Attempt> attempt) {
    std::shared_ptr<RedisConnection> connection;
    ClusterNode node;
    {
        const std::lock_guard lock(_mutex);
        // An ASK target wins over the map for this one send. A slot with no master, or a stopped
        // cluster, fails the call with StoreError and marks the map stale so a refresh may find
        // one.
        if (!_stopped) {
            if (attempt->ask) {
                node = *attempt->ask;
            } else if (const auto *master = _map.master(attempt->slot)) {
                node = *master;
            }
            if (!node.host.empty()) {
                connection = connectionTo(node);
            }
        }
    }
    if (!connection) {
        markStale();
        attempt->handler(
            std::make_exception_ptr(StoreError("redis cluster: no master serves slot " +
                                               std::to_string(attempt->slot))),
            nullptr, nullptr);
        return;
    }
    // The callback keeps the cluster, the attempt and the connection alive; on success the handler
    // also gets the connection that replied.
    auto done = [this, self = shared_from_this(), attempt, connection,
                 host = node.host](std::exception_ptr error, const redisReply *reply) {
        if (!error) {
            attempt->handler(nullptr, reply, connection);
            return;
        }
        const auto action = clusterAction(errorText(error), host, attempt->redirections);
        switch (action.kind) {
        // A MOVED puts the new owner into the map at once, so this resend goes there, and marks
        // the map stale so it is read again whole. Any earlier ASK target is dropped.
        case ClusterAction::Kind::Resend: {
            {
                const std::lock_guard lock(_mutex);
                _map.follow(action.redirection);
            }
            markStale();
            ++attempt->redirections;
            attempt->ask.reset();
            send(attempt);
            return;
        }
        // An ASK leaves the map alone: the named node takes only this one retry.
        case ClusterAction::Kind::Ask:
            ++attempt->redirections;
            attempt->ask = action.redirection.node;
            send(attempt);
            return;
        // Refresh and Fail both hand the error to the caller; only Refresh also has the map
        // re-read.
        case ClusterAction::Kind::Refresh:
            markStale();
            break;
        case ClusterAction::Kind::Fail:
            break;
        }
        attempt->handler(error, nullptr, nullptr);
    };
    if (attempt->ask) {
        // ASKING lets the next command, and only it, into the slot being imported; the
        // script goes whole, as the node may not know its digest and the retry of a
        // digest would not follow ASKING at once.
        connection->command({"ASKING"}, {});
        std::vector<std::string> argv{"EVAL", attempt->script->text,
                                      std::to_string(attempt->keys.size())};
        argv.insert(argv.end(), attempt->keys.begin(), attempt->keys.end());
        argv.insert(argv.end(), attempt->args.begin(), attempt->args.end());
        connection->command(std::move(argv), std::move(done));
        return;
    }
    // The usual path: the connection to the slot's master runs the script.
    connection->run(*attempt->script, attempt->keys, attempt->args, std::move(done));
}

// Sends a raw command to the given node, with no slot lookup and no redirection handling.
void RedisCluster::command(const ClusterNode &master, std::vector<std::string> args,
                           Handler handler) {
    std::shared_ptr<RedisConnection> connection;
    {
        const std::lock_guard lock(_mutex);
        if (!_stopped) {
            connection = connectionTo(master);
        }
    }
    if (!connection) {
        handler(std::make_exception_ptr(StoreError("redis cluster: stopped")), nullptr);
        return;
    }
    connection->command(std::move(args), std::move(handler));
}

// One entry per master in the map, each with the slots it serves in ascending order; slots with no
// master appear nowhere. The scan costs clusterSlots times the number of masters.
std::vector<std::pair<ClusterNode, std::vector<int>>> RedisCluster::masterSlots() const {
    const std::lock_guard lock(_mutex);
    std::vector<std::pair<ClusterNode, std::vector<int>>> out;
    for (const auto &master : _map.masters()) {
        out.push_back({master, {}});
    }
    for (int slot = 0; slot < clusterSlots; ++slot) {
        if (const auto *master = _map.master(slot)) {
            for (auto &[node, slots] : out) {
                if (node == *master) {
                    slots.push_back(slot);
                    break;
                }
            }
        }
    }
    return out;
}

// Nothing when the map names no master for the slot.
std::optional<ClusterNode> RedisCluster::masterOf(int slot) const {
    const std::lock_guard lock(_mutex);
    if (const auto *master = _map.master(slot)) {
        return *master;
    }
    return std::nullopt;
}

// The map is marked stale in every case. A refresh is posted to the io_context only when the
// cluster is not stopped and none is running, so it runs outside the caller's stack and lock.
void RedisCluster::markStale() {
    {
        const std::lock_guard lock(_mutex);
        if (_stopped || _refreshing) {
            _map.markStale();
            return;
        }
        _map.markStale();
    }
    asio::post(_io, [self = shared_from_this()] { self->refresh(); });
}

// Runs with _mutex held: start holds it, and each tick re-locks before scheduling the next. A
// cancelled timer, as stop leaves it, or a stopped cluster ends the loop. refresh is called
// without the lock, as it takes the lock itself.
void RedisCluster::scheduleRefresh() {
    _timer.expires_after(refreshTick);
    _timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        bool stale = false;
        {
            const std::lock_guard lock(self->_mutex);
            if (self->_stopped) {
                return;
            }
            stale = self->_map.stale() && !self->_refreshing;
        }
        if (stale) {
            self->refresh();
        }
        const std::lock_guard lock(self->_mutex);
        self->scheduleRefresh();
    });
}

// _refreshing keeps to one refresh at a time; it stays set until tryRefresh installs a map or runs
// out of candidates.
void RedisCluster::refresh() {
    auto candidates = std::make_shared<std::vector<ClusterNode>>();
    {
        const std::lock_guard lock(_mutex);
        if (_stopped || _refreshing) {
            return;
        }
        _refreshing = true;
        // The masters first: they are known to be of the cluster now; the nodes named at
        // start in case all of those are gone.
        *candidates = _map.masters();
        for (const auto &seed : _seeds) {
            if (std::find(candidates->begin(), candidates->end(), seed) == candidates->end()) {
                candidates->push_back(seed);
            }
        }
    }
    tryRefresh(std::move(candidates), 0, false);
}

// Tries the candidates in order. Each is asked CLUSTER SHARDS, and on an ERR reply naming SHARDS
// the same node is asked CLUSTER SLOTS instead. Any other error, or a reply that does not parse,
// moves on to the next node with SHARDS again. When all have failed, the map stays stale and the
// 250 ms timer starts over.
void RedisCluster::tryRefresh(std::shared_ptr<std::vector<ClusterNode>> candidates,
                              std::size_t next, bool slots) {
    std::shared_ptr<RedisConnection> connection;
    {
        const std::lock_guard lock(_mutex);
        if (_stopped || next >= candidates->size()) {
            _refreshing = false; // still stale: the timer tries again
            return;
        }
        connection = connectionTo((*candidates)[next]);
    }
    const auto host = (*candidates)[next].host;
    connection->command({"CLUSTER", slots ? "SLOTS" : "SHARDS"},
                        [self = shared_from_this(), candidates, next, slots,
                         host](std::exception_ptr error, const redisReply *reply) {
                            if (error) {
                                const auto text = errorText(error);
                                // Before Redis 7 there are no shards: their slots tell the same.
                                if (!slots && text.starts_with("redis: ERR") &&
                                    text.find("SHARDS") != std::string::npos) {
                                    self->tryRefresh(candidates, next, true);
                                } else {
                                    self->tryRefresh(candidates, next + 1, false);
                                }
                                return;
                            }
                            // A new map replaces the old one whole. One with a slot lacking a
                            // master is kept but marked stale, so the timer reads it again every
                            // 250 ms until it is complete. Connections to new masters open now,
                            // before any script needs them.
                            try {
                                const auto tree = fromRedisReply(reply);
                                auto map = slots ? SlotMap::fromSlots(tree, host)
                                                 : SlotMap::fromShards(tree, host);
                                const std::lock_guard lock(self->_mutex);
                                if (!map.complete()) {
                                    // Mid-failover: a slot whose master failed has none yet.
                                    map.markStale();
                                }
                                self->_map = std::move(map);
                                for (const auto &master : self->_map.masters()) {
                                    (void)self->connectionTo(master);
                                }
                                self->_refreshing = false;
                            } catch (const std::exception &failure) {
                                logLine(std::string("redis cluster: ") + failure.what());
                                self->tryRefresh(candidates, next + 1, false);
                            }
                        });
}

} // namespace dovrel::relay
