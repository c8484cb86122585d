#pragma once

#include "relay/redis_scripts.h"
#include "relay/slot_map.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct redisAsyncContext;
struct redisReply;

namespace dovrel::relay {

/// Where the Redis server is: "redis://HOST:PORT[/DB]", or a Redis Cluster's nodes:
/// "redis://HOST:PORT,HOST:PORT...".
struct RedisAddress {
    std::string host;
    int port = 6379;
    int db = 0;
    std::string password;            ///< from --redis-password-file; empty for none
    std::vector<ClusterNode> others; ///< the further nodes named, for a cluster
};

/// One connection to Redis driven by the relay's own io_context: hiredis's asynchronous
/// API, its socket watched through an Asio descriptor. Any thread may send commands;
/// they are written in the order sent and many are in flight at once, their replies
/// coming back in that order. Nothing ever waits for a reply: each command's handler is
/// called once, on the connection's strand, with the reply or with the reason it failed.
///
/// When the connection is lost every command in flight fails ("redis connection lost"),
/// as does a command sent while it is down; it reconnects by itself with a back-off. A
/// server that stops answering for `commandTimeout` counts as lost.
class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
public:
    /// `error` is set, and `reply` null, when the command failed, Redis's own error
    /// replies included (StoreError "redis: ..."). `reply` lives for the call only.
    using Handler = std::function<void(std::exception_ptr error, const redisReply *reply)>;

    RedisConnection(boost::asio::io_context &io, RedisAddress address);
    ~RedisConnection();
    RedisConnection(const RedisConnection &) = delete;
    RedisConnection &operator=(const RedisConnection &) = delete;

    /// Connects; reconnects on its own from then on.
    void start();
    /// Closes the connection and drops the handlers in flight without calling them; for
    /// the end of the program, once the io_context no longer runs.
    void stop();

    void command(std::vector<std::string> args, Handler handler);
    /// Runs a script by its digest, loading it first when the server does not know it
    /// (a restarted Redis forgets its scripts).
    void run(const RedisScript &script, const std::vector<std::string> &keys,
             std::vector<std::string> args, Handler handler);

    static constexpr auto commandTimeout = std::chrono::seconds(5);

private:
    struct Watch;
    struct Pending;
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    Strand _strand;
    RedisAddress _address;
    redisAsyncContext *_context = nullptr;
    std::shared_ptr<Watch> _watch;
    boost::asio::steady_timer _retryTimer;
    boost::asio::steady_timer _watchdog;
    std::chrono::milliseconds _backoff;
    std::chrono::steady_clock::time_point _lastProgress;
    std::size_t _inFlight = 0;
    std::string _lostBecause;
    bool _stopped = false;
    bool _logged = false;

    // On the strand.
    void connect();
    void send(std::vector<std::string> args, Handler handler, const RedisScript *script = nullptr);
    void lose(std::string why);
    void retryLater();
    void scheduleWatchdog();
    static void onReply(redisAsyncContext *context, void *reply, void *privdata);
    static void onConnect(const redisAsyncContext *context, int status);
    static void onDisconnect(const redisAsyncContext *context, int status);
};

} // namespace dovrel::relay
