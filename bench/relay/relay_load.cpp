// Load tool for dovrel-relay. It starts a relay process on 127.0.0.1, drives it with
// WebSocket clients in rooms of 2 to 4 members and prints:
//   idle       relay RSS per idle connection (joined, nothing sent)
//   throughput deliveries per second of 200-byte clips, every member sending
//   latency    p50/p99 at 50,000 deliveries/s (half of the 100,000/s aimed for), clips
//              sent at even intervals: from send to the clip's arrival on the other
//              members' sockets (the kernel's receive timestamp), and to this tool reading it
//   fanout     time for one 32 MB clip to reach 10 members
//
// With --redis-nodes N it then measures throughput, latency and fan-out again, in the
// same run, against N relay nodes sharing one redis-server (started by the tool on
// 127.0.0.1, without persistence), each room's members spread over the nodes, so that
// most deliveries cross from one node to another through Redis. With --redis-cluster M
// as well, the same N relay nodes are measured once more on a Redis Cluster of M masters,
// each with a replica (started by the tool on 127.0.0.1), and Redis's CPU is reported for
// each master.
//
//   dovrel-relay-load [--relay PATH] [--idle N] [--connections N] [--seconds S]
//                     [--store memory|sqlite:PATH] [--skip idle,throughput,latency,fanout]
//                     [--relay-threads N] [--latency-rate DELIVERIES_PER_SECOND]
//                     [--cores split|shared] [--redis-nodes N [--redis-cluster M]]
//                     [--soak SECONDS [--soak-rooms-per-second N]]
//
// --soak runs only a churn soak (see soak()) on the last setup: devices joining new
// rooms, sending and leaving, rooms expiring behind them; memory at the start and end.
//
// The relay runs with its rate limits raised, so the figures show its capacity, not
// the per-connection limits. Relay and tool share the machine's cores (`--cores shared`,
// the default), so the tool's own work competes with the relay's; the tool keeps it
// small (frames built once, every socket read through one epoll set, and at a steady
// rate one wait for both the next clip due and the sockets with data). `--cores
// split` keeps the tool to its first core and gives the relay the others, as a load generator on
// another machine would; on two cores that leaves the relay one, with no room for a
// slow moment, so its latency tail is then longer, not shorter.

#include "relay/session_stream.h"
#include "tests/support/redis_cluster_setup.h"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace rediscluster = dovrel::rediscluster;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

constexpr auto asTuple = asio::as_tuple(use_awaitable);

/// Wall-clock nanoseconds: the clock of the kernel's receive timestamps, so send times and
/// arrival times compare.
std::int64_t nowNanos() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::string token(int room) {
    // 43 base64url characters and "=", distinct per room.
    std::string text = "room" + std::to_string(room) + "-";
    text.resize(43, 'x');
    return text + "=";
}

std::string hashText(std::uint64_t n) {
    std::string text = "h" + std::to_string(n) + "/";
    text.resize(43, 'A');
    return text + "=";
}

std::string clipFrame(const std::string &hash, const std::string &ciphertext) {
    return R"({"type":"clip","clip":{"ciphertext":")" + ciphertext +
           R"(","iv":"aXZpdml2aXZpdml2","hash":")" + hash +
           R"(","source":"dev-load00","device":"load","kind":"text","mime":""}})";
}

/// The cores the relay child runs on; empty: wherever the tool may run.
std::optional<cpu_set_t> relayCores;

/// User + system CPU time a process has used so far: a figure that, unlike wall time,
/// holds up when other work shares the machine.
double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.empty()) {
        return 0;
    }
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            user = std::stoull(field);
        } else if (i == 15) {
            system = std::stoull(field);
        }
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/// A relay child process with its stderr drained by a thread.
class RelayProcess {
public:
    RelayProcess(const std::string &binary, std::vector<std::string> flags) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        flags.insert(flags.begin(), {binary, "--listen", "127.0.0.1:0"});
        // Measure the relay as its service unit runs it: every large allocation on huge
        // pages and a kept heap top, unless this environment already says how. Built before the
        // fork: the child only calls async-signal-safe functions.
        std::vector<char *> environment;
        std::string tunables =
            "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864";
        for (char **entry = environ; *entry; ++entry) {
            environment.push_back(*entry);
        }
        if (!std::getenv("GLIBC_TUNABLES")) {
            environment.push_back(tunables.data());
        }
        environment.push_back(nullptr);
        _pid = fork();
        if (_pid == 0) {
            if (relayCores) {
                sched_setaffinity(0, sizeof *relayCores, &*relayCores);
            }
            dup2(pipeFds[1], 2);
            close(pipeFds[0]);
            close(pipeFds[1]);
            std::vector<char *> argv;
            for (auto &flag : flags) {
                argv.push_back(flag.data());
            }
            argv.push_back(nullptr);
            execve(binary.c_str(), argv.data(), environment.data());
            _exit(127);
        }
        close(pipeFds[1]);
        _stderr = fdopen(pipeFds[0], "r");
        char line[4096];
        while (fgets(line, sizeof line, _stderr)) {
            if (const char *at = std::strstr(line, "listening on 127.0.0.1:")) {
                _port = static_cast<std::uint16_t>(std::atoi(at + 23));
                break;
            }
        }
        if (_port == 0) {
            throw std::runtime_error("the relay did not start");
        }
        _drain = std::thread([this] {
            char rest[4096];
            while (fgets(rest, sizeof rest, _stderr)) {
                if (std::strstr(rest, "dropped") || std::strstr(rest, "error")) {
                    std::fprintf(stderr, "relay: %s", rest);
                }
            }
        });
    }
    ~RelayProcess() {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
        _drain.join();
        fclose(_stderr);
    }
    [[nodiscard]] std::uint16_t port() const { return _port; }
    [[nodiscard]] double cpuSeconds() const { return cpuSecondsOf(_pid); }
    [[nodiscard]] long rssKiB() const {
        std::ifstream status("/proc/" + std::to_string(_pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::stol(line.substr(6));
            }
        }
        return -1;
    }

private:
    pid_t _pid = -1;
    FILE *_stderr = nullptr;
    std::uint16_t _port = 0;
    std::thread _drain;
};

/// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

/// Runs a program to its end with its output thrown away; its exit code, or -1.
int runQuietly(const std::vector<std::string> &args) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (const auto &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

/// A redis-server on a free 127.0.0.1 port, without persistence, in a directory of its own,
/// with these flags besides.
class RedisServer {
public:
    explicit RedisServer(const std::vector<std::string> &extraFlags = {}) {
        _port = freePort();
        char dir[] = "/tmp/dovrel-relay-load-XXXXXX";
        if (!mkdtemp(dir)) {
            throw std::runtime_error("mkdtemp failed");
        }
        _dir = dir;
        _pid = fork();
        if (_pid == 0) {
            if (relayCores) {
                sched_setaffinity(0, sizeof *relayCores, &*relayCores);
            }
            // Ends with this tool, even when a failure ends it without its destructors.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            std::vector<std::string> args{"redis-server",
                                          "--port",
                                          std::to_string(_port),
                                          "--bind",
                                          "127.0.0.1",
                                          "--save",
                                          "",
                                          "--appendonly",
                                          "no",
                                          "--dir",
                                          _dir};
            args.insert(args.end(), extraFlags.begin(), extraFlags.end());
            std::vector<char *> argv;
            for (auto &arg : args) {
                argv.push_back(arg.data());
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        for (int attempt = 0; attempt < 100; ++attempt) {
            asio::io_context io;
            tcp::socket socket(io);
            boost::system::error_code ec;
            socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), _port), ec);
            if (!ec) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        throw std::runtime_error("redis-server did not start");
    }
    ~RedisServer() {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
        std::filesystem::remove_all(_dir);
    }
    [[nodiscard]] std::uint16_t port() const { return _port; }
    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(_port); }
    [[nodiscard]] std::string url() const { return "redis://" + address(); }
    [[nodiscard]] double cpuSeconds() const { return cpuSecondsOf(_pid); }
    /// One line of redis-cli's answer to `command` (such as "DBSIZE"), or the value of
    /// `field` in it (such as "used_memory" in "INFO memory").
    [[nodiscard]] std::string ask(const std::string &command, const std::string &field = {}) const {
        std::istringstream lines(answer(command));
        std::string answer = "?";
        for (std::string text; std::getline(lines, text);) {
            text.erase(text.find_last_not_of("\r\n") + 1);
            if (field.empty()) {
                answer = text;
            } else if (text.rfind(field + ":", 0) == 0) {
                answer = text.substr(field.size() + 1);
            }
        }
        return answer;
    }
    /// redis-cli's whole answer to `command`, a command of this tool's own.
    [[nodiscard]] std::string answer(const std::string &command) const {
        const std::string line = "redis-cli -p " + std::to_string(_port) + " " + command;
        FILE *pipe = popen(line.c_str(), "r");
        if (!pipe) {
            return {};
        }
        char buffer[4096];
        std::string text;
        while (const std::size_t read = fread(buffer, 1, sizeof buffer, pipe)) {
            text.append(buffer, read);
        }
        pclose(pipe);
        return text;
    }

private:
    pid_t _pid = -1;
    std::uint16_t _port = 0;
    std::string _dir;
};

/// A Redis Cluster on 127.0.0.1: `masters` masters, each with one replica.
class RedisCluster {
public:
    explicit RedisCluster(int masters) {
        std::vector<std::string> addresses;
        for (int i = 0; i < 2 * masters; ++i) {
            _nodes.push_back(std::make_unique<RedisServer>(rediscluster::nodeFlags(freePort())));
            addresses.push_back(_nodes.back()->address());
        }
        std::vector<std::string> create{"redis-cli"};
        for (auto &arg : rediscluster::createArgs(addresses, 1)) {
            create.push_back(std::move(arg));
        }
        if (runQuietly(create) != 0) {
            throw std::runtime_error("redis-cli --cluster create failed");
        }
        for (int attempt = 0; attempt < 300; ++attempt) {
            if (ready(masters)) {
                _masters = rediscluster::masterPorts(
                    rediscluster::parseNodes(_nodes.front()->answer("CLUSTER NODES")));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        throw std::runtime_error("the Redis Cluster did not become ready");
    }

    /// Every node, as --store takes them.
    [[nodiscard]] std::string url() const {
        std::string url = "redis://";
        for (const auto &node : _nodes) {
            url += (node == _nodes.front() ? "" : ",") + node->address();
        }
        return url;
    }

    /// CPU seconds each node has used, as it reports them (INFO cpu), by port.
    [[nodiscard]] std::map<std::uint16_t, double> cpuSeconds() const {
        std::map<std::uint16_t, double> seconds;
        for (const auto &node : _nodes) {
            seconds[node->port()] = rediscluster::cpuSeconds(node->answer("INFO cpu"));
        }
        return seconds;
    }
    /// The ports of the masters serving slots, as they were once the cluster was ready.
    [[nodiscard]] const std::vector<std::uint16_t> &masters() const { return _masters; }

private:
    std::vector<std::unique_ptr<RedisServer>> _nodes;
    std::vector<std::uint16_t> _masters;

    [[nodiscard]] bool ready(int masters) const {
        return std::all_of(_nodes.begin(), _nodes.end(), [masters](const auto &node) {
            return rediscluster::healthy(node->answer("CLUSTER INFO"),
                                         node->answer("INFO replication")) &&
                   rediscluster::masterPorts(
                       rediscluster::parseNodes(node->answer("CLUSTER NODES")))
                           .size() == std::size_t(masters);
        });
    }
};

/// What is measured: one relay with the store given, N relays sharing one Redis, or N
/// relays on a Redis Cluster of M masters.
struct Setup {
    int redisNodes = 0; ///< 0: one relay
    std::string label;
    int clusterMasters = 0; ///< 0: one redis-server
};

class Relays {
public:
    Relays(const std::string &binary, std::vector<std::string> flags, const Setup &setup) {
        if (setup.redisNodes > 0) {
            std::string url;
            if (setup.clusterMasters > 0) {
                _cluster = std::make_unique<RedisCluster>(setup.clusterMasters);
                url = _cluster->url();
            } else {
                _redis = std::make_unique<RedisServer>();
                url = _redis->url();
            }
            const auto store = std::find(flags.begin(), flags.end(), "--store");
            if (store != flags.end()) {
                *std::next(store) = url;
            }
        }
        for (int i = 0; i < std::max(1, setup.redisNodes); ++i) {
            _nodes.push_back(std::make_unique<RelayProcess>(binary, flags));
        }
    }
    /// The port member `i` connects to: members go to the nodes in turn.
    [[nodiscard]] std::uint16_t port(std::size_t i) const {
        return _nodes[i % _nodes.size()]->port();
    }
    [[nodiscard]] double relayCpuSeconds() const {
        double sum = 0;
        for (const auto &node : _nodes) {
            sum += node->cpuSeconds();
        }
        return sum;
    }
    /// Redis's CPU seconds: the one server's, or every cluster node's.
    [[nodiscard]] double redisCpuSeconds() const {
        if (_cluster) {
            double sum = 0;
            for (const auto &[port, seconds] : _cluster->cpuSeconds()) {
                sum += seconds;
            }
            return sum;
        }
        return _redis ? _redis->cpuSeconds() : 0;
    }
    [[nodiscard]] const RedisCluster *cluster() const { return _cluster.get(); }
    [[nodiscard]] long relayRssKiB() const {
        long sum = 0;
        for (const auto &node : _nodes) {
            sum += node->rssKiB();
        }
        return sum;
    }
    [[nodiscard]] const RedisServer *redis() const { return _redis.get(); }
    [[nodiscard]] std::size_t nodeCount() const { return _nodes.size(); }

private:
    std::unique_ptr<RedisServer> _redis;    // stopped after the relays
    std::unique_ptr<RedisCluster> _cluster; // likewise
    std::vector<std::unique_ptr<RelayProcess>> _nodes;
};

awaitable<std::unique_ptr<Ws>> openJoined(tcp::endpoint endpoint, std::string room) {
    auto ws = std::make_unique<Ws>(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(*ws).async_connect(endpoint, use_awaitable);
    beast::get_lowest_layer(*ws).expires_never();
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
    ws->read_message_max(0);
    co_await ws->async_handshake("127.0.0.1", "/", use_awaitable);
    ws->text(true);
    const std::string join = R"({"type":"join","room":")" + room + R"("})";
    co_await ws->async_write(asio::buffer(join), use_awaitable);
    beast::flat_buffer history;
    co_await ws->async_read(history, use_awaitable);
    co_return ws;
}

double percentile(std::vector<std::int64_t> &values, double p) {
    if (values.empty()) {
        return 0;
    }
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                     values.end());
    return static_cast<double>(values[index]) / 1e6;
}

// -- idle connections -------------------------------------------------------------

void idle(const std::string &binary, const std::vector<std::string> &flags, int count) {
    RelayProcess relay(binary, flags);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = relay.rssKiB();
    asio::io_context io(1);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), relay.port());
    std::vector<std::unique_ptr<Ws>> sockets(static_cast<std::size_t>(count));
    int opened = 0, failed = 0, next = 0;
    // 200 at a time, so the listen backlog never overflows.
    std::function<void()> launch = [&] {
        if (next >= count) {
            return;
        }
        const int index = next++;
        asio::co_spawn(io, openJoined(endpoint, token(index / 3)),
                       [&, index](std::exception_ptr error, std::unique_ptr<Ws> ws) {
                           if (error) {
                               ++failed;
                           } else {
                               sockets[static_cast<std::size_t>(index)] = std::move(ws);
                               ++opened;
                           }
                           launch();
                       });
    };
    for (int i = 0; i < 200; ++i) {
        launch();
    }
    const auto start = Clock::now();
    io.run();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after = relay.rssKiB();
    const double perConnection = opened ? static_cast<double>(after - before) / opened : 0.0;
    std::printf("idle: %d connections joined (%d failed) in %.1f s; relay RSS %.1f MiB before, "
                "%.1f MiB after: %.2f KiB per connection (20,000 would be %.1f MB)\n",
                opened, failed, seconds, before / 1024.0, after / 1024.0, perConnection,
                (static_cast<double>(before) + 20'000 * perConnection) * 1024 / 1e6);
}

// -- clips of 200 bytes -----------------------------------------------------------

struct Member {
    std::unique_ptr<Ws> ws;
    int id = 0;
    std::uint64_t sent = 0;
    int outstanding = 0;
    std::unique_ptr<asio::steady_timer> wake;
    /// This member's clip frame, built once: a send only rewrites the clip number in its
    /// hash and its send time in place.
    std::string frame;
    std::size_t numberAt = 0;
    std::size_t timeAt = 0;
    /// A send the socket could not take at once is still being written.
    bool writing = false;
    /// Frames read from the relay and not yet complete.
    std::vector<char> input = std::vector<char>(4096);
    std::size_t filled = 0;
};

struct Phase {
    bool running = true;
    bool recordLatency = false;
    std::uint64_t deliveries = 0;
    /// Paced sends left out because the member's previous clip was still being written.
    std::uint64_t skipped = 0;
    /// Sends the socket could not take at once, still being written by the event loop.
    int writesPending = 0;
    /// Send to the kernel's receive timestamp on the receiving socket: the relay's part.
    std::vector<std::int64_t> arrivals;
    /// Send to the moment this tool read it: the above plus the tool's own delay, as the
    /// tool's single thread serves a thousand sockets on cores it shares with the relay.
    std::vector<std::int64_t> reads;

    /// Ends the warm-up: deliveries and latencies count from now.
    void startCounting() {
        countedFrom = Clock::now();
        deliveriesBefore = deliveries;
        arrivals.clear();
        reads.clear();
        recordLatency = true;
    }
    /// Ends the phase; returns the deliveries per second counted.
    double stopCounting() {
        const double elapsed = std::chrono::duration<double>(Clock::now() - countedFrom).count();
        running = false;
        recordLatency = false;
        return static_cast<double>(deliveries - deliveriesBefore) / elapsed;
    }

private:
    Clock::time_point countedFrom;
    std::uint64_t deliveriesBefore = 0;
};

/// A client text frame of `payload`, masked with a zero key (so the payload goes as it
/// is): the relay unmasks it as any other, and the tool spends nothing on masking.
std::string maskedFrame(const std::string &payload) {
    auto header = dovrel::relay::textFrameHeader(payload.size());
    header.bytes[1] |= 0x80; // masked, as every client frame must be
    std::string frame(reinterpret_cast<const char *>(header.bytes), header.size);
    frame.append(4, '\0');
    return frame + payload;
}

constexpr std::size_t timeDigits = 19; // nanoseconds since 1970 until the year 2286

/// Builds the member's 200-byte clip frame. The ciphertext starts with the sender and its
/// send time ("0000042_<19 digits>_", read back by the receivers); the hash carries the
/// sender and a clip number 00 to 39, so a room keeps replacing the same forty clips.
void prepareFrame(Member &member) {
    char sender[8];
    std::snprintf(sender, sizeof sender, "%07d", member.id);
    const std::string head = std::string(sender) + "_" + std::string(timeDigits, '0') + "_";
    std::string hash = "h" + std::string(sender) + "00/";
    hash.resize(43, 'A');
    hash += "=";
    std::string ciphertext = head;
    const std::size_t overhead = clipFrame(hash, head).size();
    if (overhead < 200) {
        ciphertext.resize(200 - overhead + head.size(), 'Q');
    }
    member.frame = maskedFrame(clipFrame(hash, ciphertext));
    member.timeAt = member.frame.find(head) + head.size() - 1 - timeDigits;
    member.numberAt = member.frame.find(hash) + 1 + std::strlen(sender);
}

/// Writes `value` as `width` decimal digits, zero-padded, at `at`.
void writeDigits(std::string &text, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = width; i-- > 0; value /= 10) {
        text[at + i] = static_cast<char>('0' + value % 10);
    }
}

/// Counts the complete frames in `member.input` and keeps the rest. Frames from the relay
/// are unmasked and unfragmented; control frames are skipped.
void takeFrames(Member &member, Phase &phase, std::int64_t arrivedAt, std::int64_t readAt) {
    constexpr std::string_view key = R"("ciphertext":")";
    const char *data = member.input.data();
    std::size_t at = 0;
    while (member.filled - at >= 2) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(data + at);
        std::uint64_t length = bytes[1] & 0x7F;
        std::size_t header = 2;
        if (length == 126) {
            header = 4;
        } else if (length == 127) {
            header = 10;
        }
        if (member.filled - at < header) {
            break;
        }
        if (header > 2) {
            length = 0;
            for (std::size_t i = 2; i < header; ++i) {
                length = (length << 8) | bytes[i];
            }
        }
        if (member.filled - at < header + length) {
            break;
        }
        const std::string_view text(data + at + header, length);
        at += header + length;
        if ((bytes[0] & 0x0F) != 0x1) {
            continue;
        }
        const auto found = text.find(key);
        if (found == std::string_view::npos) {
            continue;
        }
        const auto start = found + key.size();
        const int sender = std::atoi(text.data() + start);
        const auto underscore = text.find('_', start);
        const std::int64_t sentAt = std::atoll(text.data() + underscore + 1);
        ++phase.deliveries;
        if (sender == member.id) {
            --member.outstanding;
            member.wake->cancel();
        } else {
            if (phase.recordLatency) {
                // A frame that ended before the read's last byte arrived earlier than the
                // stamp says: the figure errs on the long side, never the short.
                phase.arrivals.push_back(arrivedAt - sentAt);
                phase.reads.push_back(readAt - sentAt);
            }
        }
    }
    std::memmove(member.input.data(), data + at, member.filled - at);
    member.filled -= at;
}

/// Reads every member's socket through one epoll set of the tool's own, which the event
/// loop waits on as a single descriptor: one wake serves all the sockets that have data,
/// and each gets one read. (A wait per socket costs a read, the read that finds nothing
/// and a re-arm per delivery: the tool shares the cores with the relay, so its own work
/// per delivery is kept small.) Each read also brings the kernel's timestamp of its last
/// byte's arrival, so the relay's share of the latency can be told from the time this tool
/// took to get round to the socket.
class Readers {
public:
    Readers(asio::io_context &io, std::vector<Member> &members, Phase &phase)
        : _set(io, epoll_create1(EPOLL_CLOEXEC))
        , _members(members)
        , _phase(phase) {
        const int on = 1;
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (!members[i].ws) {
                continue;
            }
            const int fd = beast::get_lowest_layer(*members[i].ws).socket().native_handle();
            setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            event.data.u64 = i;
            epoll_ctl(_set.native_handle(), EPOLL_CTL_ADD, fd, &event);
        }
    }
    void stop() { _set.cancel(); }

    awaitable<void> run() {
        epoll_event events[256];
        while (true) {
            const auto [ec] = co_await _set.async_wait(asio::posix::descriptor::wait_read, asTuple);
            if (ec) {
                co_return;
            }
            // The loop's own wait is edge-triggered too: empty the set before waiting again.
            int ready = 0;
            do {
                ready = epoll_wait(_set.native_handle(), events, std::size(events), 0);
                readAll(events, ready);
            } while (ready == static_cast<int>(std::size(events)));
        }
    }

    /// Waits up to `timeout` for data, without the event loop, and reads what came.
    void wait(std::chrono::nanoseconds timeout) {
        epoll_event events[256];
        timespec limit{};
        limit.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
        limit.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
        int ready = epoll_pwait2(_set.native_handle(), events, std::size(events), &limit, nullptr);
        if (ready < 0 && errno == ENOSYS) { // kernels before 5.11: whole milliseconds
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
            ready =
                epoll_wait(_set.native_handle(), events, std::size(events), static_cast<int>(ms));
        }
        readAll(events, ready);
        while (ready == static_cast<int>(std::size(events))) {
            ready = epoll_wait(_set.native_handle(), events, std::size(events), 0);
            readAll(events, ready);
        }
    }

private:
    void readAll(const epoll_event *events, int ready) {
        for (int i = 0; i < ready; ++i) {
            read(_members[events[i].data.u64]);
        }
    }

    /// Reads until the socket has nothing more: a read that fills less than the space
    /// offered took everything there was, and later data raises a new edge.
    void read(Member &member) {
        auto &socket = beast::get_lowest_layer(*member.ws).socket();
        while (socket.is_open()) {
            if (member.filled == member.input.size()) {
                member.input.resize(member.input.size() * 2);
            }
            const std::size_t space = member.input.size() - member.filled;
            iovec into{member.input.data() + member.filled, space};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
            msghdr message{};
            message.msg_iov = &into;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
            if (n <= 0) {
                // Nothing more for now, or the relay closed the connection: a closed
                // socket is not read again (its descriptor leaves the set when closed).
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    boost::system::error_code ignored;
                    socket.close(ignored);
                }
                return;
            }
            const std::int64_t readAt = nowNanos();
            std::int64_t arrivedAt = readAt;
            for (cmsghdr *item = CMSG_FIRSTHDR(&message); item;
                 item = CMSG_NXTHDR(&message, item)) {
                if (item->cmsg_level == SOL_SOCKET && item->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec stamp{};
                    std::memcpy(&stamp, CMSG_DATA(item), sizeof stamp);
                    arrivedAt =
                        static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
                }
            }
            member.filled += static_cast<std::size_t>(n);
            takeFrames(member, _phase, arrivedAt, readAt);
            if (static_cast<std::size_t>(n) < space) {
                return;
            }
        }
    }

    asio::posix::stream_descriptor _set;
    std::vector<Member> &_members;
    Phase &_phase;
};

/// Writes what the socket would not take at once; the member sends nothing meanwhile.
awaitable<void> finishWrite(Member &member, Phase &phase, std::size_t written) {
    auto &socket = beast::get_lowest_layer(*member.ws).socket();
    const auto [ec, n] = co_await asio::async_write(
        socket, asio::buffer(member.frame.data() + written, member.frame.size() - written),
        asTuple);
    if (ec) {
        socket.close();
    }
    member.writing = false;
    --phase.writesPending;
    member.wake->cancel();
}

/// Sends the member's next clip, stamped with the time now. Written straight to the
/// socket, which has room for a 200-byte frame all but always; false when the
/// connection is gone.
bool sendClip(Member &member, Phase &phase) {
    auto &socket = beast::get_lowest_layer(*member.ws).socket();
    if (!socket.is_open()) {
        return false;
    }
    writeDigits(member.frame, member.numberAt, 2, member.sent++ % 40);
    writeDigits(member.frame, member.timeAt, timeDigits, static_cast<std::uint64_t>(nowNanos()));
    const ssize_t n = send(socket.native_handle(), member.frame.data(), member.frame.size(),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
    }
    const auto written = static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    if (written < member.frame.size()) {
        // The frame is rewritten only by the next send, which waits for this one.
        member.writing = true;
        ++phase.writesPending;
        asio::co_spawn(socket.get_executor(), finishWrite(member, phase, written), asio::detached);
    }
    return true;
}

/// Closed loop: keeps `window` clips of its own in flight.
awaitable<void> saturatingSender(Member &member, Phase &phase, int window) {
    while (phase.running) {
        if (member.outstanding >= window || member.writing) {
            member.wake->expires_after(std::chrono::seconds(5));
            co_await member.wake->async_wait(asTuple);
            continue;
        }
        ++member.outstanding;
        if (!sendClip(member, phase)) {
            co_return;
        }
    }
}

/// When the clip of slot `slot` is due: every member sends one clip per `interval`,
/// member i at i/count of the way through it.
Clock::time_point dueAt(Clock::time_point start, std::chrono::nanoseconds interval,
                        std::uint64_t count, std::uint64_t slot) {
    const auto round = static_cast<std::int64_t>(slot / count);
    const auto index = static_cast<std::int64_t>(slot % count);
    return start + std::chrono::duration_cast<Clock::duration>(
                       interval * round + interval * index / static_cast<std::int64_t>(count));
}

struct Rooms {
    asio::io_context io{1};
    std::vector<Member> members;
    double averageRoomSize = 0;
    // Deliveries made when every member sends one clip: each clip reaches every
    // member of its room, so a room of s members makes s * s.
    double deliveriesPerRound = 0;
};

void openRooms(Rooms &rooms, const Relays &relays, int connections) {
    rooms.members.resize(static_cast<std::size_t>(connections));
    int index = 0, room = 0, sizeSum = 0, roomCount = 0;
    while (index < connections) {
        const int size = std::min(2 + room % 3, connections - index); // 2, 3, 4, 2, ...
        for (int k = 0; k < size; ++k, ++index) {
            auto &member = rooms.members[static_cast<std::size_t>(index)];
            member.id = index;
            member.wake = std::make_unique<asio::steady_timer>(rooms.io);
            prepareFrame(member);
            const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                         relays.port(static_cast<std::size_t>(index)));
            asio::co_spawn(rooms.io, openJoined(endpoint, token(100'000 + room)),
                           [&member](std::exception_ptr error, std::unique_ptr<Ws> ws) {
                               if (!error) {
                                   member.ws = std::move(ws);
                               }
                           });
        }
        sizeSum += size;
        rooms.deliveriesPerRound += static_cast<double>(size) * size;
        ++roomCount;
        ++room;
    }
    rooms.io.run();
    rooms.io.restart();
    rooms.averageRoomSize = static_cast<double>(sizeSum) / roomCount;
}

void closeSockets(Rooms &rooms) {
    for (auto &member : rooms.members) {
        if (member.ws) {
            beast::get_lowest_layer(*member.ws).socket().close();
            member.wake->cancel();
        }
    }
}

/// Closed loop, every member keeping 4 clips in flight: a second to warm up, then
/// `seconds` counted. Returns deliveries per second.
double runSaturated(Rooms &rooms, Phase &phase, double seconds) {
    Readers readers(rooms.io, rooms.members, phase);
    asio::co_spawn(rooms.io, readers.run(), asio::detached);
    for (auto &member : rooms.members) {
        if (member.ws) {
            asio::co_spawn(rooms.io, saturatingSender(member, phase, 4), asio::detached);
        }
    }
    asio::steady_timer timer(rooms.io);
    double measured = 0;
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([&](auto) {
        phase.startCounting();
        timer.expires_after(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        timer.async_wait([&](auto) {
            measured = phase.stopCounting();
            readers.stop();
            closeSockets(rooms);
        });
    });
    rooms.io.run();
    rooms.io.restart();
    return measured;
}

/// Open loop at even intervals, with the same warm-up and count as runSaturated. It runs a
/// loop of its own instead of the event loop: one wait serves both the next clip due and
/// the sockets with data, where the event loop would re-arm a timer and its wait on the
/// socket set for every clip. A late wake sends everything due by then, so the rate
/// holds and the relay sees the burst a late client would send.
double runPaced(Rooms &rooms, Phase &phase, double seconds, std::chrono::nanoseconds interval) {
    Readers readers(rooms.io, rooms.members, phase);
    auto &members = rooms.members;
    const std::uint64_t count = members.size();
    const auto start = Clock::now();
    const auto countFrom = start + std::chrono::seconds(1);
    const auto end = countFrom + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
    std::uint64_t slot = 0;
    auto now = start;
    while (now < end) {
        if (!phase.recordLatency && now >= countFrom) {
            phase.startCounting();
        }
        for (auto due = dueAt(start, interval, count, slot); due <= now;
             due = dueAt(start, interval, count, slot)) {
            auto &member = members[slot++ % count];
            if (member.ws && !member.writing) {
                sendClip(member, phase);
            } else if (member.ws) {
                ++phase.skipped;
            }
        }
        if (phase.writesPending > 0) {
            rooms.io.poll();
        }
        const auto next =
            std::min(dueAt(start, interval, count, slot), phase.recordLatency ? end : countFrom);
        // From the time after the sends, so the wait does not overshoot by their cost.
        readers.wait(std::max<Clock::duration>(next - Clock::now(), Clock::duration::zero()));
        now = Clock::now();
    }
    const double measured = phase.stopCounting();
    closeSockets(rooms);
    rooms.io.run(); // writes still pending end with their sockets
    rooms.io.restart();
    return measured;
}

/// This tool's own CPU time: it shares the machine with the relay.
double toolCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

/// CPU seconds per delivery, in microseconds.
double perDelivery(double seconds, std::uint64_t deliveries) {
    return deliveries ? seconds * 1e6 / static_cast<double>(deliveries) : 0.0;
}

/// Redis's CPU per delivery, when there is a Redis.
std::string redisCpuText(double seconds, std::uint64_t deliveries) {
    if (seconds <= 0) {
        return {};
    }
    char text[64];
    std::snprintf(text, sizeof text, ", redis %.2f us", perDelivery(seconds, deliveries));
    return text;
}

/// Each master's CPU per delivery over a run, and the replicas' together, when there is a
/// cluster: whether the masters share the work evenly, and what replication costs.
class ClusterCpu {
public:
    explicit ClusterCpu(const Relays &relays)
        : _cluster(relays.cluster())
        , _before(_cluster ? _cluster->cpuSeconds() : Seconds{}) {}

    [[nodiscard]] std::string text(std::uint64_t deliveries) const {
        if (!_cluster) {
            return {};
        }
        const Seconds after = _cluster->cpuSeconds();
        std::string text = "; redis per master:";
        double replicas = 0;
        for (const auto &[port, seconds] : after) {
            const double used = seconds - _before.at(port);
            const auto &masters = _cluster->masters();
            if (std::find(masters.begin(), masters.end(), port) == masters.end()) {
                replicas += used;
                continue;
            }
            char part[64];
            std::snprintf(part, sizeof part, " :%u %.2f us,", unsigned(port),
                          perDelivery(used, deliveries));
            text += part;
        }
        char part[64];
        std::snprintf(part, sizeof part, " replicas %.2f us", perDelivery(replicas, deliveries));
        return text + part;
    }

private:
    using Seconds = std::map<std::uint16_t, double>;
    const RedisCluster *_cluster;
    Seconds _before;
};

void clips(const std::string &binary, const std::vector<std::string> &flags, const Setup &setup,
           int connections, double seconds, double latencyRate, bool doThroughput, bool doLatency) {
    const char *label = setup.label.c_str();
    double measured = 0;
    double roomSize = 3;
    if (doThroughput) {
        Relays relay(binary, flags, setup);
        Rooms rooms;
        openRooms(rooms, relay, connections);
        roomSize = rooms.averageRoomSize;
        Phase phase;
        const double cpuBefore = relay.relayCpuSeconds();
        const double redisBefore = relay.redisCpuSeconds();
        const ClusterCpu clusterCpu(relay);
        const double toolBefore = toolCpuSeconds();
        measured = runSaturated(rooms, phase, seconds);
        const double cpu = relay.relayCpuSeconds() - cpuBefore;
        const double redisCpu = relay.redisCpuSeconds() - redisBefore;
        const double toolCpu = toolCpuSeconds() - toolBefore;
        std::printf("[%s] throughput: %d connections, rooms of %.2f on average, 200-byte clips: "
                    "%.0f deliveries/s (each clip to every member, sender included); relay CPU "
                    "%.2f us per delivery (this tool %.2f us%s)%s\n",
                    label, connections, roomSize, measured, perDelivery(cpu, phase.deliveries),
                    perDelivery(toolCpu, phase.deliveries),
                    redisCpuText(redisCpu, phase.deliveries).c_str(),
                    clusterCpu.text(phase.deliveries).c_str());
    }
    if (doLatency) {
        Relays relay(binary, flags, setup);
        Rooms rooms;
        openRooms(rooms, relay, connections);
        roomSize = rooms.averageRoomSize;
        const double perConnection = latencyRate / rooms.deliveriesPerRound;
        const auto interval =
            std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / perConnection));
        Phase phase;
        // Room for every sample up front: growing the vectors mid-run would show as latency.
        const auto expected = static_cast<std::size_t>(latencyRate * (seconds + 1) * 1.2);
        phase.arrivals.reserve(expected);
        phase.reads.reserve(expected);
        const double cpuBefore = relay.relayCpuSeconds();
        const double redisBefore = relay.redisCpuSeconds();
        const ClusterCpu clusterCpu(relay);
        const double toolBefore = toolCpuSeconds();
        const double achieved = runPaced(rooms, phase, seconds, interval);
        if (phase.skipped) {
            std::printf("[%s] latency: %llu clips not sent, their member still writing the one "
                        "before\n",
                        label, static_cast<unsigned long long>(phase.skipped));
        }
        const double cpu = relay.relayCpuSeconds() - cpuBefore;
        const double redisCpu = relay.redisCpuSeconds() - redisBefore;
        const double toolCpu = toolCpuSeconds() - toolBefore;
        std::printf("[%s] latency: at %.0f deliveries/s (asked for %.0f), clips sent at even "
                    "intervals, %zu samples: send to arrival at another member's socket p50 %.2f "
                    "ms, p99 %.2f ms; to this tool reading it p50 %.2f ms, p99 %.2f ms; relay CPU "
                    "%.2f us per delivery (this tool %.2f us%s)%s\n",
                    label, achieved, latencyRate, phase.arrivals.size(),
                    percentile(phase.arrivals, 0.50), percentile(phase.arrivals, 0.99),
                    percentile(phase.reads, 0.50), percentile(phase.reads, 0.99),
                    perDelivery(cpu, phase.deliveries), perDelivery(toolCpu, phase.deliveries),
                    redisCpuText(redisCpu, phase.deliveries).c_str(),
                    clusterCpu.text(phase.deliveries).c_str());
    }
}

// -- churn soak ---------------------------------------------------------------------

/// Devices come and go for `seconds`: every 100 ms a wave of new rooms of two devices,
/// spread over the nodes, each device sending three clips (waiting for its own copy of
/// each) and leaving. The relays keep a 5 s history, so rooms expire behind the wave.
/// Memory is sampled once the churn is steady (after a fifth of the time), at the end,
/// and once the last rooms' history has expired: flat means nothing is kept per room or
/// per device that has gone.
void soak(const std::string &binary, std::vector<std::string> flags, const Setup &setup,
          double seconds, int roomsPerSecond) {
    flags.insert(flags.end(), {"--history-ttl", "5s"});
    Relays relays(binary, flags, setup);
    asio::io_context io(1);
    std::uint64_t devices = 0, clipsSent = 0, failures = 0, active = 0;
    const auto device = [&](int room, std::size_t member) -> awaitable<void> {
        ++active;
        try {
            const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), relays.port(member));
            auto ws = co_await openJoined(endpoint, token(room));
            beast::flat_buffer buffer;
            for (std::uint64_t c = 0; c < 3; ++c) {
                const std::string hash =
                    hashText(static_cast<std::uint64_t>(room) * 8 + member * 4 + c);
                const std::string frame = clipFrame(hash, std::string(200, 'A'));
                co_await ws->async_write(asio::buffer(frame), use_awaitable);
                // Until its own copy comes back; the other member's clips come meanwhile.
                for (;;) {
                    buffer.clear();
                    co_await ws->async_read(buffer, use_awaitable);
                    if (beast::buffers_to_string(buffer.data()).find(hash) != std::string::npos) {
                        break;
                    }
                }
                ++clipsSent;
            }
            // The relay may shut the socket down first once the close frames crossed.
            (void)co_await ws->async_close(websocket::close_code::normal, asTuple);
            ++devices;
        } catch (const std::exception &error) {
            if (failures++ == 0) {
                std::printf("soak: first failure: %s\n", error.what());
            }
        }
        --active;
    };
    struct Sample {
        long relayKiB;
        std::string redisUsed, redisKeys;
    };
    const auto sample = [&] {
        const auto *redis = relays.redis();
        return Sample{relays.relayRssKiB(),
                      redis ? redis->ask("INFO memory", "used_memory") : std::string("-"),
                      redis ? redis->ask("DBSIZE") : std::string("-")};
    };
    const auto print = [&](const char *when, const Sample &at) {
        std::printf("[%s] soak %s: relays' RSS %ld KiB, redis used_memory %s bytes, %s keys; "
                    "%llu devices came and left, %llu clips, %llu failures\n",
                    setup.label.c_str(), when, at.relayKiB, at.redisUsed.c_str(),
                    at.redisKeys.c_str(), static_cast<unsigned long long>(devices),
                    static_cast<unsigned long long>(clipsSent),
                    static_cast<unsigned long long>(failures));
        std::fflush(stdout);
    };
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    const auto steady = start + std::chrono::duration<double>(seconds / 5);
    std::optional<Sample> first;
    int room = 1'000'000;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (auto wave = start; wave < end; wave += std::chrono::milliseconds(100)) {
                timer.expires_at(wave);
                co_await timer.async_wait(use_awaitable);
                if (!first && wave >= steady) {
                    first = sample();
                    print("steady", *first);
                }
                for (int i = 0; i < std::max(1, roomsPerSecond / 10); ++i, ++room) {
                    for (std::size_t member = 0; member < 2; ++member) {
                        // Member 0 on one node, member 1 on the next.
                        asio::co_spawn(io, device(room, member + static_cast<std::size_t>(room)),
                                       asio::detached);
                    }
                }
            }
        },
        asio::detached);
    io.run();
    print("end", sample());
    // The last rooms' history (5 s) expires, and a sweep or two runs (every second).
    std::this_thread::sleep_for(std::chrono::seconds(8));
    print("expired", sample());
}

// -- one large clip to ten members ------------------------------------------------

/// Reads one message straight off the socket (frames from the relay are unmasked and
/// unfragmented) and returns when its last byte has arrived: the relay's part of the
/// delivery, without the receiving client's own UTF-8 check and buffer growth.
awaitable<void> readRawMessage(Ws &ws) {
    auto &socket = beast::get_lowest_layer(ws).socket();
    unsigned char header[10];
    co_await asio::async_read(socket, asio::buffer(header, 2), use_awaitable);
    std::uint64_t length = header[1] & 0x7F;
    if (length >= 126) {
        const std::size_t extra = length == 126 ? 2 : 8;
        co_await asio::async_read(socket, asio::buffer(header + 2, extra), use_awaitable);
        length = 0;
        for (std::size_t i = 0; i < extra; ++i) {
            length = (length << 8) | header[2 + i];
        }
    }
    std::vector<char> chunk(1 << 20);
    while (length > 0) {
        const auto n = co_await socket.async_read_some(
            asio::buffer(chunk.data(), std::min<std::uint64_t>(length, chunk.size())),
            use_awaitable);
        length -= n;
    }
}

/// `raw`: members read the message as bytes (readRawMessage); otherwise as Beast
/// WebSocket clients, which validate the UTF-8 of all ten copies on this one thread.
void fanout(const std::string &binary, const std::vector<std::string> &flags, const Setup &setup,
            bool raw) {
    Relays relay(binary, flags, setup);
    asio::io_context io(1);
    std::vector<std::unique_ptr<Ws>> members(11);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), relay.port(i));
        asio::co_spawn(io, openJoined(endpoint, token(900'000)),
                       [&members, i](std::exception_ptr error, std::unique_ptr<Ws> ws) {
                           if (error) {
                               std::rethrow_exception(error);
                           }
                           members[i] = std::move(ws);
                       });
    }
    io.run();
    io.restart();
    const std::string frame = clipFrame(hashText(1), std::string(32 * 1000 * 1000, 'A'));
    // Masked in 1 MiB pieces rather than Beast's default 4 KiB: one write per piece.
    members[0]->write_buffer_bytes(1 << 20);
    Clock::time_point start;
    std::vector<double> arrivals;
    for (std::size_t i = 1; i < members.size(); ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> awaitable<void> {
                if (raw) {
                    co_await readRawMessage(*members[i]);
                } else {
                    beast::flat_buffer buffer;
                    co_await members[i]->async_read(buffer, use_awaitable);
                }
                arrivals.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            },
            asio::detached);
    }
    const double cpuBefore = relay.relayCpuSeconds();
    start = Clock::now();
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            co_await members[0]->async_write(asio::buffer(frame), use_awaitable);
        },
        asio::detached);
    io.run();
    const double cpu = relay.relayCpuSeconds() - cpuBefore;
    std::sort(arrivals.begin(), arrivals.end());
    std::printf("[%s] fanout (%s): one %.1f MB clip to %zu members: first complete after %.0f "
                "ms, last after %.0f ms; relay CPU %.0f ms\n",
                setup.label.c_str(),
                raw ? "bytes on the members' sockets" : "Beast clients, UTF-8 checked",
                static_cast<double>(frame.size()) / 1e6, arrivals.size(),
                arrivals.empty() ? 0 : arrivals.front() * 1000,
                arrivals.empty() ? 0 : arrivals.back() * 1000, cpu * 1000);
}

std::string cpuList(const cpu_set_t &cores) {
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &cores)) {
            list += (list.empty() ? "" : ",") + std::to_string(cpu);
        }
    }
    return list;
}

/// Gives the tool its first core and the relay the rest, when there are two or more.
void placeCores(bool split) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2 || !split) {
        std::printf("cores: relay and tool share CPUs %s%s\n", cpuList(allowed).c_str(),
                    split ? "" : " (--cores split to keep them apart)");
        return;
    }
    cpu_set_t tool;
    CPU_ZERO(&tool);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) {
        ++first;
    }
    CPU_SET(first, &tool);
    cpu_set_t relay = allowed;
    CPU_CLR(first, &relay);
    if (sched_setaffinity(0, sizeof tool, &tool) != 0) {
        std::printf("cores: could not keep the tool to one core; relay and tool share CPUs %s\n",
                    cpuList(allowed).c_str());
        return;
    }
    relayCores = relay;
    std::printf("cores: relay on CPUs %s, tool on CPU %d\n", cpuList(relay).c_str(), first);
}

constexpr const char *usageText =
    "Usage: dovrel-relay-load [OPTION]...\n"
    "Starts dovrel-relay on 127.0.0.1 and measures it: idle memory per connection,\n"
    "deliveries per second, latency at a steady rate and the fan-out of one large clip.\n"
    "\n"
    "  --relay PATH                  relay binary to start (default: the one built with this "
    "tool)\n"
    "  --idle N                      idle connections for the idle row (default 19900)\n"
    "  --connections N               connections for throughput and latency (default 1000)\n"
    "  --seconds S                   length of each throughput run (default 5)\n"
    "  --store memory|sqlite:PATH    the relay's store (default memory)\n"
    "  --skip LIST                   rows to leave out, comma-separated:\n"
    "                                idle, throughput, latency, fanout\n"
    "  --relay-threads N             the relay's --threads\n"
    "  --latency-rate R              deliveries per second asked in the latency row (default "
    "50000)\n"
    "  --cores split|shared          give the tool its own core, or share them (default shared)\n"
    "  --redis-nodes N               also measure N relay nodes sharing one redis-server\n"
    "  --redis-cluster M             with --redis-nodes, also measure those nodes on a Redis\n"
    "                                Cluster of M masters with a replica each; Redis CPU\n"
    "                                per master\n"
    "  --soak S                      with --redis-nodes, a churn soak of S seconds: devices\n"
    "                                join new rooms, send and leave while rooms expire;\n"
    "                                memory of the relays and Redis at start and end\n"
    "  --soak-rooms-per-second N     new rooms a second during the soak (default 50)\n"
    "  -h, --help                    show this help and exit\n";

int usageError(const std::string &message) {
    std::fprintf(stderr, "dovrel-relay-load: %s\nTry 'dovrel-relay-load --help'.\n",
                 message.c_str());
    return 2;
}

bool isKnownFlag(const std::string &flag) {
    static const std::array<const char *, 13> flags = {
        "--relay",        "--idle",  "--connections",  "--seconds",
        "--store",        "--skip",  "--latency-rate", "--relay-threads",
        "--redis-nodes",  "--cores", "--soak",         "--soak-rooms-per-second",
        "--redis-cluster"};
    return std::any_of(flags.begin(), flags.end(),
                       [&](const char *known) { return flag == known; });
}

std::optional<double> parseNumber(const std::string &text) {
    if (text.empty()) {
        return std::nullopt;
    }
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

/// A misspelt row would otherwise be measured after all.
bool knownSkips(const std::string &list) {
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto end = std::min(list.find(',', start), list.size());
        const auto name = list.substr(start, end - start);
        if (name != "idle" && name != "throughput" && name != "latency" && name != "fanout") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::string binary = DOVREL_RELAY_BINARY;
    std::string store = "memory";
    std::string skip;
    std::string threads;
    bool splitCores = false;
    int redisNodes = 0;
    int clusterMasters = 0;
    double soakSeconds = 0; // 0: no soak
    int soakRoomsPerSecond = 50;
    // Half of the 100,000 deliveries/s the relay is meant to sustain.
    double latencyRate = 50'000;
    // Relay and tool each need a descriptor per connection plus a few of their own;
    // this machine's hard limit is 20,000 per process.
    int idleCount = 19'900;
    int connections = 1'000;
    double seconds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(usageText, stdout);
            return 0;
        }
        if (!isKnownFlag(flag)) {
            return usageError("unknown option " + flag);
        }
        if (i + 1 >= argc) {
            return usageError(flag + " needs a value");
        }
        const std::string value = argv[++i];
        // A mistyped number must not start an hour-long run with some other figure.
        const auto count = [&](int &target) {
            const auto parsed = parseNumber(value);
            if (!parsed || *parsed < 0 || *parsed > 10'000'000 || *parsed != int(*parsed)) {
                return false;
            }
            target = int(*parsed);
            return true;
        };
        const auto positive = [&](double &target) {
            const auto parsed = parseNumber(value);
            if (!parsed || *parsed <= 0) {
                return false;
            }
            target = *parsed;
            return true;
        };
        bool valid = true;
        if (flag == "--relay") {
            binary = value;
        } else if (flag == "--idle") {
            valid = count(idleCount);
        } else if (flag == "--connections") {
            valid = count(connections) && connections > 0;
        } else if (flag == "--seconds") {
            valid = positive(seconds);
        } else if (flag == "--store") {
            store = value;
        } else if (flag == "--skip") {
            skip = value;
            valid = knownSkips(value);
        } else if (flag == "--latency-rate") {
            valid = positive(latencyRate);
        } else if (flag == "--relay-threads") {
            int parsed = 0;
            threads = value;
            valid = count(parsed) && parsed > 0;
        } else if (flag == "--soak") {
            valid = positive(soakSeconds);
        } else if (flag == "--soak-rooms-per-second") {
            valid = count(soakRoomsPerSecond) && soakRoomsPerSecond > 0;
        } else if (flag == "--redis-nodes") {
            valid = count(redisNodes);
        } else if (flag == "--redis-cluster") {
            // redis-cli needs three masters at least to make a cluster
            valid = count(clusterMasters) && clusterMasters >= 3 && clusterMasters <= 100;
        } else if (flag == "--cores") {
            valid = value == "split" || value == "shared";
            splitCores = value == "split";
        }
        if (!valid) {
            return usageError("invalid value for " + flag + ": " + value);
        }
    }
    if (clusterMasters > 0 && redisNodes == 0) {
        return usageError("--redis-cluster needs --redis-nodes");
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::printf("open files: soft limit raised to the hard limit, %llu\n",
                static_cast<unsigned long long>(limit.rlim_cur));
    signal(SIGPIPE, SIG_IGN);
    placeCores(splitCores);

    std::vector<std::string> flags = {"--store", store, "--message-rate", "1000000",
                                      "--message-burst", "1000000", "--max-connections", "1000000",
                                      // every simulated client comes from 127.0.0.1
                                      "--max-connections-per-address", "1000000",
                                      "--new-rooms-per-minute", "1000000"};
    if (!threads.empty()) {
        flags.insert(flags.end(), {"--threads", threads});
    }
    std::printf("relay %s, store %s\n", binary.c_str(), store.c_str());
    if (skip.find("idle") == std::string::npos) {
        idle(binary, flags, idleCount);
    }
    std::vector<Setup> setups{{0, "1 node, " + store}};
    if (redisNodes > 0) {
        setups.push_back({redisNodes, std::to_string(redisNodes) +
                                          (redisNodes == 1 ? " node" : " nodes") +
                                          " on one redis"});
    }
    if (clusterMasters > 0) {
        setups.push_back({redisNodes,
                          std::to_string(redisNodes) + (redisNodes == 1 ? " node" : " nodes") +
                              " on a " + std::to_string(clusterMasters) + "-master cluster",
                          clusterMasters});
    }
    if (soakSeconds > 0) {
        // The churn soak runs alone, on the last setup (N nodes on one Redis, if asked).
        soak(binary, flags, setups.back(), soakSeconds, soakRoomsPerSecond);
        return 0;
    }
    for (const auto &setup : setups) {
        clips(binary, flags, setup, connections, seconds, latencyRate,
              skip.find("throughput") == std::string::npos,
              skip.find("latency") == std::string::npos);
        if (skip.find("fanout") == std::string::npos) {
            fanout(binary, flags, setup, true);
            fanout(binary, flags, setup, false);
        }
    }
    return 0;
}
