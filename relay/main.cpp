// dovrel-relay: rooms, history and fan-out for Dovrel devices, plus the release
// manifest and downloads next to them.
#include "dovrel/config.h"
#include "relay/hub.h"
#include "relay/log.h"
#include "relay/redis_store.h"
#include "relay/server.h"
#include "relay/store.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <thread>

namespace {

using namespace dovrel::relay;
namespace asio = boost::asio;

/// Expires old clips now and then; the period follows the TTL so short test TTLs work.
void scheduleExpiry(asio::steady_timer &timer, Hub &hub, std::chrono::seconds ttl,
                    Metrics &metrics) {
    const auto period = std::clamp<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(ttl) / 10, std::chrono::seconds(1),
        std::chrono::minutes(10));
    timer.expires_after(period);
    timer.async_wait([&timer, &hub, ttl, &metrics](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        try {
            const auto cutoff =
                systemNow() - std::chrono::duration_cast<std::chrono::microseconds>(ttl).count();
            if (const auto removed = hub.expire(cutoff); removed > 0) {
                logLine("expired " + std::to_string(removed) + " clips");
            }
        } catch (const StoreError &error) {
            metrics.storeErrors.fetch_add(1, std::memory_order_relaxed);
            logLine(std::string("store error while expiring clips: ") + error.what());
        }
        scheduleExpiry(timer, hub, ttl, metrics);
    });
}

/// Every connection is a descriptor, and the usual soft limit (1,024) is far below
/// what a relay serves: take what the hard limit allows. Returns the limit in force.
/// The password: the file's first line. Read from a file so that it never shows in the
/// process list or a shell history.
std::string readPasswordFile(const std::string &path) {
    std::ifstream file(path);
    if (!file) {
        throw StoreError("cannot read --redis-password-file " + path);
    }
    std::string password;
    std::getline(file, password);
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.empty()) {
        throw StoreError("--redis-password-file " + path + " is empty");
    }
    return password;
}

rlim_t raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            return raised.rlim_cur;
        }
    }
    return limit.rlim_cur;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (!args.empty() && args.front() == "--version") {
        std::printf("dovrel-relay %s\n", dovrel::config::version);
        return 0;
    }
    Options options;
    try {
        options = parseOptions(args);
    } catch (const UsageError &error) {
        std::fprintf(stderr, "dovrel-relay: %s\n\n%s", error.what(), usageText().c_str());
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const auto openFiles = raiseOpenFileLimit();
    // Every connection is a descriptor; a few more are needed for the store, the
    // listening sockets and the files served. Running out of them would fail accepts
    // and store writes alike, so the connection limit stays below.
    constexpr rlim_t reservedFiles = 64;
    if (openFiles > reservedFiles && options.maxConnections > openFiles - reservedFiles) {
        options.maxConnections = openFiles - reservedFiles;
        logLine("connections limited to " + std::to_string(options.maxConnections) +
                " by the open file limit");
    }

    Metrics metrics;
    // Made first and gone last: the Redis store's connections live on it.
    asio::io_context io(static_cast<int>(options.threads));
    std::unique_ptr<Store> store;
    std::unique_ptr<RedisStore> shared;
    std::string storeName = "memory";
    try {
        if (options.store.starts_with("redis://")) {
            auto address = parseRedisAddress(options.store);
            if (!options.redisPasswordFile.empty()) {
                address.password = readPasswordFile(options.redisPasswordFile);
            }
            storeName = "redis " + address.host + ":" + std::to_string(address.port) +
                        (address.others.empty() ? "" : " and the other nodes named");
            // One pipelined connection per thread: each thread has one to write to
            // while another waits for its socket.
            shared = std::make_unique<RedisStore>(
                io, std::move(address), options.room, options.global.maxStoredBytes,
                options.historyTtl, metrics, options.threads, options.redisWaitReplicas);
        } else {
            store = openStore(options.store);
            if (options.store != "memory") {
                storeName = "sqlite";
            }
        }
    } catch (const StoreError &error) {
        logLine(std::string("cannot start: ") + error.what());
        return 1;
    }
    std::optional<Hub> hubHolder;
    if (shared) {
        hubHolder.emplace(*shared, options.room, options.global, metrics);
    } else {
        hubHolder.emplace(*store, options.room, options.global, metrics);
    }
    Hub &hub = *hubHolder;
    try {
        Server server(io, options, hub, metrics);
        const auto endpoint = server.listen();
        const std::string host = endpoint.address().is_v6()
                                     ? "[" + endpoint.address().to_string() + "]"
                                     : endpoint.address().to_string();
        logLine("dovrel-relay " + std::string(dovrel::config::version) + " listening on " + host +
                ":" + std::to_string(endpoint.port()) + " (" +
                (server.usesTls() ? "wss, https" : "ws, http") + "; store " + storeName + "; " +
                std::to_string(options.threads) +
                (options.threads == 1 ? " thread; " : " threads; ") + std::to_string(openFiles) +
                " open files)");
        if (const auto metricsAt = server.listenMetrics()) {
            logLine("metrics on " + metricsAt->address().to_string() + ":" +
                    std::to_string(metricsAt->port()));
        }
        server.start();

        asio::steady_timer expiry(io);
        scheduleExpiry(expiry, hub, options.historyTtl, metrics);
        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](boost::system::error_code ec, int) {
            if (ec) {
                return;
            }
            logLine("stopping");
            server.stop();
            expiry.cancel();
            io.stop();
        });

        std::vector<std::thread> threads;
        for (unsigned i = 1; i < options.threads; ++i) {
            threads.emplace_back([&io] { io.run(); });
        }
        io.run();
        for (auto &thread : threads) {
            thread.join();
        }
    } catch (const ListenError &error) {
        logLine(error.what());
        return 1;
    } catch (const std::exception &error) {
        logLine(std::string("cannot start: ") + error.what());
        return 1;
    }
    logLine("stopped");
    return 0;
}
