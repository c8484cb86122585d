// Load tool for dovrel-relay. It starts a relay process on 127.0.0.1, drives it with
// WebSocket clients in rooms of 2 to 4 members and prints:
//   idle       relay RSS per idle connection (joined, nothing sent)
//   throughput deliveries per second of 200-byte clips, every member sending
//   latency    p50/p99 from send to receipt by the other members at 50,000 deliveries/s
//              (half of the 100,000/s aimed for), clips sent at even intervals
//   fanout     time for one 32 MB clip to reach 10 members
//
//   dovrel-relay-load [--relay PATH] [--idle N] [--connections N] [--seconds S]
//                     [--store memory|sqlite:PATH] [--skip idle,throughput,latency,fanout]
//                     [--relay-threads N] [--latency-rate DELIVERIES_PER_SECOND]
//                     [--cores split|shared]
//
// The relay runs with its rate limits raised, so the figures show its capacity, not
// the per-connection limits. Relay and tool share the machine's cores (`--cores shared`,
// the default), so the tool's own work competes with the relay's. `--cores split` keeps
// the tool to its first core and gives the relay the others, as a load generator on
// another machine would; on two cores that leaves the relay one, with no room for a
// slow moment, so its latency tail is then longer, not shorter.

#include "relay/session_stream.h"

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using Ws = websocket::stream<beast::tcp_stream>;

namespace {

constexpr auto asTuple = asio::as_tuple(use_awaitable);

std::int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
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

std::string clipFrame(std::uint64_t id, const std::string &ciphertext) {
    return R"({"type":"clip","clip":{"ciphertext":")" + ciphertext +
           R"(","iv":"aXZpdml2aXZpdml2","hash":")" + hashText(id) +
           R"(","source":"dev-load00","device":"load","kind":"text","mime":""}})";
}

/// The cores the relay child runs on; empty: wherever the tool may run.
std::optional<cpu_set_t> relayCores;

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
    /// User + system CPU time the relay has used so far: a figure that, unlike wall
    /// time, holds up when other work shares the machine.
    [[nodiscard]] double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(_pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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
};

struct Phase {
    bool running = true;
    bool recordLatency = false;
    std::uint64_t deliveries = 0;
    std::uint64_t toOthers = 0;
    std::vector<std::int64_t> latencies;
};

/// The ciphertext carries the sender and its send time, padded so the frame is 200 bytes.
std::string payload(int sender, std::int64_t sentAt, std::size_t frameBytes) {
    std::string text = std::to_string(sender) + "_" + std::to_string(sentAt) + "_";
    const std::size_t overhead = clipFrame(0, "").size();
    if (frameBytes > overhead + text.size()) {
        text.resize(frameBytes - overhead, 'Q');
    }
    return text;
}

/// A client text frame of `payload`, masked with a zero key (so the payload goes as it
/// is): the relay unmasks it as any other, and the tool spends nothing on masking.
std::string maskedFrame(const std::string &payload) {
    auto header = dovrel::relay::textFrameHeader(payload.size());
    header.bytes[1] |= 0x80; // masked, as every client frame must be
    std::string frame(reinterpret_cast<const char *>(header.bytes), header.size);
    frame.append(4, '\0');
    return frame + payload;
}

/// Reads the relay's frames straight off the socket, many per read: the tool shares
/// the cores with the relay, so its own work per delivery is kept small. Frames from
/// the relay are unmasked and unfragmented; control frames are skipped.
awaitable<void> reader(Member &member, Phase &phase) {
    auto &socket = beast::get_lowest_layer(*member.ws).socket();
    std::vector<char> buffer(1 << 16);
    std::size_t filled = 0;
    constexpr std::string_view key = R"("ciphertext":")";
    while (true) {
        if (filled == buffer.size()) {
            buffer.resize(buffer.size() * 2);
        }
        const auto [ec, n] = co_await socket.async_read_some(
            asio::buffer(buffer.data() + filled, buffer.size() - filled), asTuple);
        if (ec) {
            co_return;
        }
        filled += n;
        std::size_t at = 0;
        while (filled - at >= 2) {
            const auto *bytes = reinterpret_cast<const unsigned char *>(buffer.data() + at);
            std::uint64_t length = bytes[1] & 0x7F;
            std::size_t header = 2;
            if (length == 126) {
                header = 4;
            } else if (length == 127) {
                header = 10;
            }
            if (filled - at < header) {
                break;
            }
            if (header > 2) {
                length = 0;
                for (std::size_t i = 2; i < header; ++i) {
                    length = (length << 8) | bytes[i];
                }
            }
            if (filled - at < header + length) {
                break;
            }
            const std::string_view text(buffer.data() + at + header, length);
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
                ++phase.toOthers;
                if (phase.recordLatency) {
                    phase.latencies.push_back(nowNanos() - sentAt);
                }
            }
        }
        std::memmove(buffer.data(), buffer.data() + at, filled - at);
        filled -= at;
    }
}

awaitable<bool> sendClip(Member &member) {
    const auto frame = maskedFrame(
        clipFrame(static_cast<std::uint64_t>(member.id) * 1'000'000'000ull + member.sent++ % 40,
                  payload(member.id, nowNanos(), 200)));
    auto &socket = beast::get_lowest_layer(*member.ws).socket();
    const auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), asTuple);
    co_return !ec;
}

/// Closed loop: keeps `window` clips of its own in flight.
awaitable<void> saturatingSender(Member &member, Phase &phase, int window) {
    while (phase.running) {
        if (member.outstanding >= window) {
            member.wake->expires_after(std::chrono::seconds(5));
            co_await member.wake->async_wait(asTuple);
            continue;
        }
        ++member.outstanding;
        // Awaited into a local: GCC 12 miscompiles a co_await inside the condition.
        const bool sent = co_await sendClip(member);
        if (!sent) {
            co_return;
        }
    }
}

/// Open loop: one clip every `interval`.
awaitable<void> pacedSender(Member &member, Phase &phase, std::chrono::nanoseconds interval,
                            std::chrono::nanoseconds offset) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto due = Clock::now() + offset;
    while (phase.running) {
        timer.expires_at(due);
        co_await timer.async_wait(asTuple);
        due += interval;
        // Awaited into a local: GCC 12 miscompiles a co_await inside the condition.
        const bool sent = co_await sendClip(member);
        if (!sent) {
            co_return;
        }
    }
}

struct Rooms {
    asio::io_context io{1};
    std::vector<Member> members;
    double averageRoomSize = 0;
    // Deliveries made when every member sends one clip: each clip reaches every
    // member of its room, so a room of s members makes s * s.
    double deliveriesPerRound = 0;
};

void openRooms(Rooms &rooms, std::uint16_t port, int connections) {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    rooms.members.resize(static_cast<std::size_t>(connections));
    int index = 0, room = 0, sizeSum = 0, roomCount = 0;
    while (index < connections) {
        const int size = std::min(2 + room % 3, connections - index); // 2, 3, 4, 2, ...
        for (int k = 0; k < size; ++k, ++index) {
            auto &member = rooms.members[static_cast<std::size_t>(index)];
            member.id = index;
            member.wake = std::make_unique<asio::steady_timer>(rooms.io);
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

double runPhase(Rooms &rooms, Phase &phase, double seconds, auto startSender) {
    for (auto &member : rooms.members) {
        if (!member.ws) {
            continue;
        }
        asio::co_spawn(rooms.io, reader(member, phase), asio::detached);
        asio::co_spawn(rooms.io, startSender(member), asio::detached);
    }
    // Warm up for a second, then count.
    asio::steady_timer timer(rooms.io);
    std::uint64_t startDeliveries = 0;
    Clock::time_point countFrom;
    double elapsed = 0;
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([&](auto) {
        startDeliveries = phase.deliveries;
        phase.latencies.clear();
        phase.recordLatency = true;
        countFrom = Clock::now();
        timer.expires_after(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        timer.async_wait([&](auto) {
            elapsed = std::chrono::duration<double>(Clock::now() - countFrom).count();
            phase.running = false;
            phase.recordLatency = false;
            for (auto &member : rooms.members) {
                if (member.ws) {
                    beast::get_lowest_layer(*member.ws).socket().close();
                }
            }
        });
    });
    rooms.io.run();
    rooms.io.restart();
    return static_cast<double>(phase.deliveries - startDeliveries) / elapsed;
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

void clips(const std::string &binary, const std::vector<std::string> &flags, int connections,
           double seconds, double latencyRate, bool doThroughput, bool doLatency) {
    double measured = 0;
    double roomSize = 3;
    if (doThroughput) {
        RelayProcess relay(binary, flags);
        Rooms rooms;
        openRooms(rooms, relay.port(), connections);
        roomSize = rooms.averageRoomSize;
        Phase phase;
        const double cpuBefore = relay.cpuSeconds();
        const double toolBefore = toolCpuSeconds();
        measured = runPhase(rooms, phase, seconds,
                            [&](Member &member) { return saturatingSender(member, phase, 4); });
        const double cpu = relay.cpuSeconds() - cpuBefore;
        const double toolCpu = toolCpuSeconds() - toolBefore;
        std::printf("throughput: %d connections, rooms of %.2f on average, 200-byte clips: "
                    "%.0f deliveries/s (each clip to every member, sender included); relay CPU "
                    "%.2f us per delivery (this tool %.2f us)\n",
                    connections, roomSize, measured, perDelivery(cpu, phase.deliveries),
                    perDelivery(toolCpu, phase.deliveries));
    }
    if (doLatency) {
        RelayProcess relay(binary, flags);
        Rooms rooms;
        openRooms(rooms, relay.port(), connections);
        roomSize = rooms.averageRoomSize;
        const double perConnection = latencyRate / rooms.deliveriesPerRound;
        const auto interval =
            std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / perConnection));
        Phase phase;
        int n = 0;
        const double cpuBefore = relay.cpuSeconds();
        const double toolBefore = toolCpuSeconds();
        const double achieved = runPhase(rooms, phase, seconds, [&](Member &member) {
            const auto offset = interval * (n++ % 997) / 997;
            return pacedSender(member, phase, interval, offset);
        });
        const double cpu = relay.cpuSeconds() - cpuBefore;
        const double toolCpu = toolCpuSeconds() - toolBefore;
        std::printf("latency: at %.0f deliveries/s (asked for %.0f), clips sent at even intervals: "
                    "send to receipt by another member p50 %.2f ms, p99 %.2f ms (%zu samples); "
                    "relay CPU %.2f us per delivery (this tool %.2f us)\n",
                    achieved, latencyRate, percentile(phase.latencies, 0.50),
                    percentile(phase.latencies, 0.99), phase.latencies.size(),
                    perDelivery(cpu, phase.deliveries), perDelivery(toolCpu, phase.deliveries));
    }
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
void fanout(const std::string &binary, std::vector<std::string> flags, bool raw) {
    RelayProcess relay(binary, flags);
    asio::io_context io(1);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), relay.port());
    std::vector<std::unique_ptr<Ws>> members(11);
    for (std::size_t i = 0; i < members.size(); ++i) {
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
    const std::string frame = clipFrame(1, std::string(32 * 1000 * 1000, 'A'));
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
    const double cpuBefore = relay.cpuSeconds();
    start = Clock::now();
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
            co_await members[0]->async_write(asio::buffer(frame), use_awaitable);
        },
        asio::detached);
    io.run();
    const double cpu = relay.cpuSeconds() - cpuBefore;
    std::sort(arrivals.begin(), arrivals.end());
    std::printf("fanout (%s): one %.1f MB clip to %zu members: first complete after %.0f ms, "
                "last after %.0f ms; relay CPU %.0f ms\n",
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

} // namespace

int main(int argc, char **argv) {
    std::string binary = DOVREL_RELAY_BINARY;
    std::string store = "memory";
    std::string skip;
    std::string threads;
    bool splitCores = false;
    // Half of the 100,000 deliveries/s the relay is meant to sustain.
    double latencyRate = 50'000;
    // Relay and tool each need a descriptor per connection plus a few of their own;
    // this machine's hard limit is 20,000 per process.
    int idleCount = 19'900;
    int connections = 1'000;
    double seconds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--relay") {
            binary = value;
        } else if (flag == "--idle") {
            idleCount = std::stoi(value);
        } else if (flag == "--connections") {
            connections = std::stoi(value);
        } else if (flag == "--seconds") {
            seconds = std::stod(value);
        } else if (flag == "--store") {
            store = value;
        } else if (flag == "--skip") {
            skip = value;
        } else if (flag == "--latency-rate") {
            latencyRate = std::stod(value);
        } else if (flag == "--relay-threads") {
            threads = value;
        } else if (flag == "--cores") {
            if (value != "split" && value != "shared") {
                std::fprintf(stderr, "--cores takes split or shared\n");
                return 2;
            }
            splitCores = value == "split";
        } else {
            std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
            return 2;
        }
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::printf("open files: soft limit raised to the hard limit, %llu\n",
                static_cast<unsigned long long>(limit.rlim_cur));
    signal(SIGPIPE, SIG_IGN);
    placeCores(splitCores);

    std::vector<std::string> flags = {"--store",         store,     "--message-rate",    "1000000",
                                      "--message-burst", "1000000", "--max-connections", "1000000"};
    if (!threads.empty()) {
        flags.insert(flags.end(), {"--threads", threads});
    }
    std::printf("relay %s, store %s\n", binary.c_str(), store.c_str());
    if (skip.find("idle") == std::string::npos) {
        idle(binary, flags, idleCount);
    }
    clips(binary, flags, connections, seconds, latencyRate,
          skip.find("throughput") == std::string::npos, skip.find("latency") == std::string::npos);
    if (skip.find("fanout") == std::string::npos) {
        fanout(binary, flags, true);
        fanout(binary, flags, false);
    }
    return 0;
}
