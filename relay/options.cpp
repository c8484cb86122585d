/*
 * Turns command-line arguments into Options by parsing sizes, durations, counts and listen
 * addresses, and supplies the usage text. Each malformed value throws UsageError naming its flag.
 * After every flag is read, parseOptions checks the rules that involve more than one flag and
 * fills defaults that depend on other flags, such as the thread count and the stored-bytes limit
 * for SQLite. parseSize and parseDuration are public, and both build on parseNumber: a
 * non-negative decimal followed by a unit suffix.
 */
#include "relay/options.h"

#include "relay/redis_store.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace dovrel::relay {

namespace {

/// The cores this process may run on. A relay confined to some of the machine's cores
/// (taskset, a container's cpuset) would otherwise run more threads than it has cores.
unsigned usableCores() {
#ifdef __linux__
    cpu_set_t cores;
    CPU_ZERO(&cores);
    // A pid of 0 asks about the calling process; if the call fails or reports no cores, the code
    // falls through to the portable count.
    if (sched_getaffinity(0, sizeof cores, &cores) == 0) {
        if (const int count = CPU_COUNT(&cores); count > 0) {
            return static_cast<unsigned>(count);
        }
    }
#endif
    // hardware_concurrency may return 0 when the count is unknown, so max with 1 ensures at least
    // one thread.
    return std::max(1u, std::thread::hardware_concurrency());
}

// Scans leading digits and dots, then requires from_chars to consume exactly that span. "512KiB"
// gives 512 with suffix "KiB", and ".5" gives 0.5. "1.2.3" fails because from_chars stops after
// "1.2", and "-1" or "K" fails because the scan finds no digits. suffix is written only on
// success.
std::optional<double> parseNumber(std::string_view text, std::string_view &suffix) {
    std::size_t end = 0;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) {
        ++end;
    }
    if (end == 0) {
        return std::nullopt;
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
    if (ec != std::errc{} || ptr != text.data() + end || !std::isfinite(value) || value < 0) {
        return std::nullopt;
    }
    suffix = text.substr(end);
    return value;
}

// Accepts 0; the check after the flag loop in parseOptions rejects zero for the sizes it lists.
std::uint64_t requireSize(std::string_view flag, std::string_view value) {
    const auto size = parseSize(value);
    if (!size) {
        throw UsageError(std::string(flag) + ": not a size: " + std::string(value));
    }
    return *size;
}

// A value that rounds to zero milliseconds, such as "0.4ms", is rejected along with "0".
std::chrono::milliseconds requireDuration(std::string_view flag, std::string_view value) {
    const auto duration = parseDuration(value);
    if (!duration || duration->count() <= 0) {
        throw UsageError(std::string(flag) + ": not a positive duration: " + std::string(value));
    }
    return *duration;
}

// No unit suffix is allowed, so "50" is accepted and "50/s" or "0" is rejected.
double requirePositive(std::string_view flag, std::string_view value) {
    std::string_view suffix;
    const auto number = parseNumber(value, suffix);
    if (!number || !suffix.empty() || *number <= 0) {
        throw UsageError(std::string(flag) + ": not a positive number: " + std::string(value));
    }
    return *number;
}

// Parses an integer only: "2.5" stops at the dot and fails, a leading '+' or space fails, a value
// too large for 64 bits fails, and zero is rejected.
std::uint64_t requireCount(std::string_view flag, std::string_view value) {
    std::uint64_t number = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc{} || ptr != value.data() + value.size() || number == 0) {
        throw UsageError(std::string(flag) +
                         ": not a positive whole number: " + std::string(value));
    }
    return number;
}

// Splits at the last colon, so "[::1]:8787" gives host "[::1]", which is stripped to "::1", and
// port 8787. A leading colon, an empty or non-numeric port, a port above 65535, or an empty host
// is rejected; port 0 is accepted.
void parseListen(std::string_view value, Options &options) {
    const auto colon = value.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        throw UsageError("--listen: expected HOST:PORT, got " + std::string(value));
    }
    std::string_view host = value.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string_view portText = value.substr(colon + 1);
    unsigned port = 0;
    const auto [ptr, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc{} || ptr != portText.data() + portText.size() || port > 65535 ||
        host.empty()) {
        throw UsageError("--listen: expected HOST:PORT, got " + std::string(value));
    }
    options.listenHost = std::string(host);
    options.listenPort = static_cast<std::uint16_t>(port);
}

} // namespace

// The units are binary and case-sensitive: "1.5K" gives 1536 bytes, while "1.5k" or "1.5KB" gives
// nullopt.
std::optional<std::uint64_t> parseSize(std::string_view text) {
    std::string_view suffix;
    const auto number = parseNumber(text, suffix);
    if (!number) {
        return std::nullopt;
    }
    double scale = 0;
    if (suffix.empty() || suffix == "B") {
        scale = 1;
    } else if (suffix == "KiB" || suffix == "K") {
        scale = 1024.0;
    } else if (suffix == "MiB" || suffix == "M") {
        scale = 1024.0 * 1024;
    } else if (suffix == "GiB" || suffix == "G") {
        scale = 1024.0 * 1024 * 1024;
    } else {
        return std::nullopt;
    }
    // floor drops fractions of a byte, so "0.5" gives 0. The 1e18 limit keeps the cast within
    // uint64_t range.
    const double bytes = std::floor(*number * scale);
    if (bytes > 1e18) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(bytes);
}

// A bare number means seconds: "1.5m" gives 90000 ms and "30" gives 30000 ms. round can turn a
// tiny value into 0, which requireDuration then refuses; the 1e15 limit keeps the count within
// int64_t.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
    std::string_view suffix;
    const auto number = parseNumber(text, suffix);
    if (!number) {
        return std::nullopt;
    }
    double scale = 0;
    if (suffix.empty() || suffix == "s") {
        scale = 1000;
    } else if (suffix == "ms") {
        scale = 1;
    } else if (suffix == "m") {
        scale = 60'000;
    } else if (suffix == "h") {
        scale = 3'600'000;
    } else if (suffix == "d") {
        scale = 86'400'000;
    } else {
        return std::nullopt;
    }
    const double ms = std::round(*number * scale);
    if (ms > 1e15) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

namespace {

/// The web client installed with this relay: share/dovrel/web beside the bin directory
/// the binary runs from, so a package installed under /usr and a build installed under
/// /usr/local each find their own copy; the configured data directory otherwise.
std::string installedWebDir() {
    std::error_code error;
    // The error_code overload reports a failure, such as a missing /proc, through error rather
    // than throwing. For a binary at /usr/bin/x, the result is /usr/share/dovrel/web.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && self.has_parent_path() && self.parent_path().filename() == "bin") {
        return (self.parent_path().parent_path() / "share" / "dovrel" / "web").string();
    }
    return DOVREL_DEFAULT_WEB_DIR;
}

} // namespace

// Accepts both "--flag value" and "--flag=value". A repeated flag overwrites the earlier value,
// except --allow-origin, which adds to a list. The checks that involve more than one flag run only
// after the loop, so flag order does not matter for them.
Options parseOptions(const std::vector<std::string> &args) {
    Options options;
    // Records whether --max-stored-bytes was given, so the SQLite default below never overrides an
    // explicit value.
    bool storedBytesGiven = false;
    // Set before the loop so that --web-dir can replace it.
    options.webDir = installedWebDir();
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string flag = args[i];
        std::string value;
        bool inlineValue = false;
        // Splits only arguments that start with "--", and only at the first '=':
        // "--listen=[::]:80" gives the flag "--listen" and the value "[::]:80", and any later '='
        // stays in the value.
        if (const auto eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
            value = flag.substr(eq + 1);
            flag.resize(eq);
            inlineValue = true;
        }
        // With an inline value this returns that value without consuming anything; otherwise it
        // consumes the next argument by advancing i, so each branch must call it exactly once.
        const auto next = [&]() -> const std::string & {
            if (!inlineValue) {
                if (i + 1 >= args.size()) {
                    throw UsageError(flag + ": missing value");
                }
                value = args[++i];
            }
            return value;
        };
        if (flag == "--listen") {
            parseListen(next(), options);
        } else if (flag == "--store") {
            options.store = next();
            // The Redis address is checked now, and its result discarded, so a bad address fails
            // at startup as a UsageError and not later as a StoreError.
            if (options.store.starts_with("redis://") || options.store.starts_with("rediss://")) {
                try {
                    (void)parseRedisAddress(options.store);
                } catch (const StoreError &error) {
                    throw UsageError(std::string("--store: ") + error.what());
                }
            } else if (options.store != "memory" &&
                       !(options.store.starts_with("sqlite:") && options.store.size() > 7)) {
                throw UsageError("--store: expected memory, sqlite:PATH or "
                                 "redis://HOST:PORT[,HOST:PORT...][/DB], got " +
                                 options.store);
            }
        } else if (flag == "--redis-password-file") {
            options.redisPasswordFile = next();
        } else if (flag == "--redis-wait-replicas") {
            const auto replicas = requireCount(flag, next());
            // requireCount has already refused 0, so an explicit value is between 1 and 100.
            if (replicas > 100) {
                throw UsageError("--redis-wait-replicas: at most 100");
            }
            options.redisWaitReplicas = static_cast<unsigned>(replicas);
        } else if (flag == "--history-ttl") {
            // duration_cast truncates to whole seconds, so "500ms" becomes 0 and is refused just
            // below.
            options.historyTtl =
                std::chrono::duration_cast<std::chrono::seconds>(requireDuration(flag, next()));
            if (options.historyTtl.count() <= 0) {
                throw UsageError("--history-ttl: must be at least one second");
            }
        } else if (flag == "--public-dir") {
            options.publicDir = next();
        } else if (flag == "--web-dir") {
            options.webDir = next();
            options.webDirGiven = true;
        } else if (flag == "--tls-cert") {
            options.tlsCert = next();
        } else if (flag == "--tls-key") {
            options.tlsKey = next();
        } else if (flag == "--threads") {
            options.threads = static_cast<unsigned>(requireCount(flag, next()));
        } else if (flag == "--max-connections") {
            options.maxConnections = requireCount(flag, next());
        } else if (flag == "--max-rooms") {
            options.global.maxRooms = requireCount(flag, next());
        } else if (flag == "--max-queued-bytes-total") {
            options.global.maxQueuedBytes = requireSize(flag, next());
        } else if (flag == "--max-stored-bytes") {
            options.global.maxStoredBytes = requireSize(flag, next());
            storedBytesGiven = true;
        } else if (flag == "--max-connections-per-address") {
            options.global.maxConnectionsPerAddress = requireCount(flag, next());
        } else if (flag == "--new-rooms-per-minute") {
            options.global.newRoomsPerMinute = requirePositive(flag, next());
        } else if (flag == "--allow-origin") {
            auto origin = next();
            while (origin.ends_with('/')) {
                origin.pop_back();
            }
            if (!(origin.starts_with("https://") || origin.starts_with("http://"))) {
                throw UsageError("--allow-origin: expected http(s)://HOST[:PORT], got " + origin);
            }
            options.allowedOrigins.push_back(origin);
        } else if (flag == "--metrics-listen") {
            // Parsed into a scratch Options so that the main listenHost and listenPort are left
            // untouched.
            Options probe;
            parseListen(next(), probe);
            options.metricsHost = probe.listenHost;
            options.metricsPort = probe.listenPort;
        } else if (flag == "--room-max-clips") {
            options.room.maxClips = requireCount(flag, next());
        } else if (flag == "--room-max-bytes") {
            options.room.maxBytes = requireSize(flag, next());
        } else if (flag == "--room-max-connections") {
            options.room.maxConnections = requireCount(flag, next());
        } else if (flag == "--max-frame-bytes") {
            options.connection.maxFrameBytes = requireSize(flag, next());
        } else if (flag == "--message-rate") {
            options.connection.messageRate = requirePositive(flag, next());
        } else if (flag == "--message-burst") {
            options.connection.messageBurst = requirePositive(flag, next());
        } else if (flag == "--byte-rate") {
            // Byte rates are written as sizes: "16MiB" means 16777216 bytes per second.
            options.connection.byteRate = static_cast<double>(requireSize(flag, next()));
        } else if (flag == "--byte-burst") {
            options.connection.byteBurst = static_cast<double>(requireSize(flag, next()));
        } else if (flag == "--max-queued-bytes") {
            options.connection.maxQueuedBytes = requireSize(flag, next());
        } else if (flag == "--max-bad-frames") {
            options.connection.maxBadFrames = static_cast<unsigned>(requireCount(flag, next()));
        } else if (flag == "--ping-interval") {
            options.connection.pingInterval = requireDuration(flag, next());
        } else if (flag == "--pong-timeout") {
            options.connection.pongTimeout = requireDuration(flag, next());
        } else if (flag == "--join-timeout") {
            options.connection.joinTimeout = requireDuration(flag, next());
        } else {
            throw UsageError("unknown flag: " + flag);
        }
    }
    if (!options.redisPasswordFile.empty() && !options.store.starts_with("redis://")) {
        throw UsageError("--redis-password-file: only with --store redis://...");
    }
    if (options.redisWaitReplicas > 0 && !options.store.starts_with("redis://")) {
        throw UsageError("--redis-wait-replicas: only with --store redis://...");
    }
    // Redis keeps what it stores in memory, as the memory store does.
    if (!storedBytesGiven && options.store.starts_with("sqlite:")) {
        // 16ull << 30 is 17179869184 bytes, 16 GiB; it applies only to an SQLite store when
        // --max-stored-bytes was absent.
        options.global.maxStoredBytes = 16ull << 30;
    }
    // Either both files are given or neither is.
    if (options.tlsCert.empty() != options.tlsKey.empty()) {
        throw UsageError("--tls-cert and --tls-key go together");
    }
    // Zero is rejected here, after the defaults are known, because requireSize accepts 0.
    if (options.connection.byteRate <= 0 || options.connection.byteBurst <= 0 ||
        options.connection.maxFrameBytes == 0 || options.room.maxBytes == 0 ||
        options.connection.maxQueuedBytes == 0 || options.global.maxStoredBytes == 0) {
        throw UsageError("sizes and byte rates must be positive");
    }
    // A thread count still 0 after the flags is replaced by the number of cores the process may
    // use.
    if (options.threads == 0) {
        options.threads = usableCores();
    }
    return options;
}

std::string usageText() {
    // The defaults shown in this text are plain literals, separate from the values in Options, so
    // a changed default must be updated in both places.
    return R"(Usage: dovrel-relay [FLAG VALUE]...
  --listen HOST:PORT          address to listen on (127.0.0.1:8787); 0.0.0.0:PORT or [::]:PORT
                              for every interface
  --store memory|sqlite:PATH|redis://HOST:PORT[,HOST:PORT...][/DB]
                              where the history is kept (memory); every node given the
                              same Redis serves the same rooms; several nodes name a
                              Redis Cluster (any reachable one gives the others)
  --redis-password-file FILE  the Redis password (AUTH), read from FILE
  --redis-wait-replicas N     acknowledge a clip only once N replicas hold it (WAIT; 0)
  --history-ttl DURATION      clips older than this expire (30d)
  --public-dir DIR            serve /version.json(.minisig) and /downloads/... from DIR
  --web-dir DIR               serve the web client at /app/ from DIR (the installed copy)
  --tls-cert FILE --tls-key FILE
                              PEM certificate chain and key: wss:// and https:// on the port
  --threads N                 I/O threads (one per core it may run on)
  --max-connections N         open connections at most (100000)
  --max-connections-per-address N
                              open connections from one IP address (256)
  --max-rooms N               rooms with a member at once (100000)
  --new-rooms-per-minute N    rooms one IP address may create per minute (30)
  --max-queued-bytes-total SIZE
                              outgoing bytes queued over every connection (2GiB)
  --max-stored-bytes SIZE     clip bytes kept over every room (1GiB in memory, 16GiB on
                              disk); past it rooms replace their own oldest clips only
  --allow-origin ORIGIN       a web origin (https://host[:port]) whose pages may connect;
                              repeatable. Native clients send no origin; the relay's own
                              origin is always allowed
  --metrics-listen HOST:PORT  also serve /metrics here; otherwise only to loopback clients
  --room-max-clips N          clips kept per room (25, as many as the apps show)
  --room-max-bytes SIZE       bytes of clips kept per room (128MiB)
  --room-max-connections N    connections per room (32)
  --max-frame-bytes SIZE      largest message accepted (64MiB)
  --message-rate N, --message-burst N
                              messages per second per connection (50, burst 200)
  --byte-rate SIZE, --byte-burst SIZE
                              bytes per second per connection (16MiB, burst 128MiB)
  --max-queued-bytes SIZE     outgoing bytes queued for a slow receiver before it is
                              disconnected (128MiB)
  --max-bad-frames N          malformed frames tolerated per connection (16)
  --ping-interval DURATION    WebSocket ping period (30s)
  --pong-timeout DURATION     silence after which a peer is dropped (60s)
  --join-timeout DURATION     time a new connection has to join before it is dropped (10s)
Durations: 250ms, 30s, 5m, 12h, 30d. Sizes: 1000, 512KiB, 64MiB, 1GiB.
)";
}

} // namespace dovrel::relay
