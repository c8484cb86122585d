#include "relay/server.h"

#include "relay/huge_pages.h"
#include "relay/log.h"
#include "relay/session_stream.h"
#include "relay/static_files.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>

namespace dovrel::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto httpTimeout = std::chrono::seconds(30);
constexpr auto tlsHandshakeTimeout = std::chrono::seconds(15);
constexpr std::size_t tailKept = 4096;
// What an idle connection holds for its next message; a join or a small clip fits.
constexpr std::size_t firstReadBytes = 256;
constexpr std::size_t chunkBytes = 1 << 20; // reads of a message past the frame limit
// A join is about 70 bytes: before it, nothing larger is read, let alone parsed.
constexpr std::size_t joinFrameBytes = 1024;
constexpr std::uint8_t pongOpcodeByte = 0x8A; // FIN, pong
constexpr const char *tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

template <typename>
constexpr bool isTls = false;
template <typename Next>
constexpr bool isTls<beast::ssl_stream<Next>> = true;

/// A rate with a burst. Tokens may go negative: a message larger than the burst is
/// read, and the connection then waits until the debt is repaid.
class TokenBucket {
public:
    TokenBucket(double rate, double burst)
        : _rate(rate)
        , _burst(burst)
        , _tokens(burst) {}

    /// Takes `amount` and returns how long the connection must wait before reading on.
    Clock::duration take(double amount, Clock::time_point now) {
        const double elapsed = std::chrono::duration<double>(now - _last).count();
        _last = now;
        _tokens = std::min(_burst, _tokens + elapsed * _rate);
        _tokens -= amount;
        if (_tokens >= 0) {
            return Clock::duration::zero();
        }
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(-_tokens / _rate));
    }

private:
    double _rate;
    double _burst;
    double _tokens;
    Clock::time_point _last = Clock::now();
};

void logException(std::exception_ptr error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        logLine(std::string("connection ended by an internal error: ") + e.what());
    }
}

} // namespace

struct ServerState {
    ServerState(const Options &options, Hub &hub, Metrics &metrics)
        : options(options)
        , hub(hub)
        , metrics(metrics) {}

    Options options;
    Hub &hub;
    Metrics &metrics;
    std::optional<StaticFiles> files;
    std::optional<WebApp> webApp;
    std::optional<asio::ssl::context> tls;
    std::atomic<std::size_t> openSockets{0};
    std::atomic<std::uint64_t> queuedBytes{0}; // over every connection
    std::mutex addressesMutex;
    std::unordered_map<std::string, std::size_t> socketsByAddress;
    std::atomic<std::int64_t> lastRefusalLog{0}; // seconds; refusals are logged once a second

    /// True when a refusal of this second has not been logged yet.
    bool shouldLogRefusal() {
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch())
                .count();
        return lastRefusalLog.exchange(now) != now;
    }
};

namespace {

using SharedState = std::shared_ptr<ServerState>;

/// Counts an accepted socket for --max-connections and its address's limit while it
/// lives; moves with the connection from the HTTP stage to its WebSocket session.
class SocketCount {
public:
    /// Nothing when the address already has as many sockets as it may.
    static std::optional<SocketCount> take(ServerState &state, std::string address) {
        {
            const std::lock_guard lock(state.addressesMutex);
            auto &count = state.socketsByAddress[address];
            if (count >= state.options.global.maxConnectionsPerAddress) {
                return std::nullopt;
            }
            ++count;
        }
        return SocketCount(state, std::move(address));
    }
    ~SocketCount() {
        if (!_state) {
            return;
        }
        --_state->openSockets;
        const std::lock_guard lock(_state->addressesMutex);
        const auto it = _state->socketsByAddress.find(_address);
        if (it != _state->socketsByAddress.end() && --it->second == 0) {
            _state->socketsByAddress.erase(it);
        }
    }
    SocketCount(SocketCount &&other) noexcept
        : _state(std::exchange(other._state, nullptr))
        , _address(std::move(other._address)) {}
    SocketCount(const SocketCount &) = delete;
    SocketCount &operator=(const SocketCount &) = delete;
    SocketCount &operator=(SocketCount &&) = delete;

    [[nodiscard]] const std::string &address() const { return _address; }

private:
    SocketCount(ServerState &state, std::string address)
        : _state(&state)
        , _address(std::move(address)) {
        ++_state->openSockets;
    }

    ServerState *_state;
    std::string _address;
};

/// The TCP socket under a stream: the stream itself for plain sockets.
template <typename Stream>
tcp::socket &tcpSocket(Stream &stream) {
    auto &lowest = beast::get_lowest_layer(stream);
    if constexpr (std::is_same_v<std::decay_t<decltype(lowest)>, tcp::socket>) {
        return lowest;
    } else {
        return lowest.socket();
    }
}

/// One entry of a connection's send queue: a message (sent as a text frame) or bytes
/// of the WebSocket layer's own (sent as they are).
struct Outgoing {
    SharedMessage bytes;
    bool control = false;
};

/// Outgoing data of one connection. Unlike std::deque it holds no memory while
/// empty, which is how almost every connection spends its life.
class SendQueue {
public:
    [[nodiscard]] bool empty() const { return _head == _items.size(); }
    [[nodiscard]] std::size_t size() const { return _items.size() - _head; }
    [[nodiscard]] const Outgoing &operator[](std::size_t i) const { return _items[_head + i]; }
    void push(Outgoing item) { _items.push_back(std::move(item)); }
    void pop() {
        _items[_head++].bytes.reset();
        if (_head == _items.size()) {
            clear();
        } else if (_head >= 64 && _head * 2 >= _items.size()) {
            _items.erase(_items.begin(), _items.begin() + static_cast<std::ptrdiff_t>(_head));
            _head = 0;
        }
    }
    void clear() {
        if (_items.capacity() > 16) {
            std::vector<Outgoing>().swap(_items);
        } else {
            _items.clear();
        }
        _head = 0;
    }

private:
    std::vector<Outgoing> _items;
    std::size_t _head = 0;
};

/// The frames of one gathered write: what the queue's front entries need besides
/// their bytes (frame headers) and the buffer list handed to the socket. It lives
/// only while the connection has something to send.
struct WriteBatch {
    static constexpr std::size_t maxEntries = 32; // two buffers each; one sendmsg takes 64
    static constexpr std::size_t softBytes = 1 << 20;

    std::array<FrameHeader, maxEntries> headers;
    std::array<asio::const_buffer, 2 * maxEntries> buffers;
    std::size_t bufferCount = 0;
    std::size_t entries = 0;
    std::size_t messages = 0;
    std::uint64_t messageBytes = 0;
    std::uint64_t queuedBytes = 0;

    [[nodiscard]] std::span<const asio::const_buffer> sequence() const {
        return {buffers.data(), bufferCount};
    }
};

template <typename Stream>
class WsSession final : public Member,
                        public ControlSink,
                        public std::enable_shared_from_this<WsSession<Stream>> {
public:
    WsSession(SharedState shared, SocketCount count, Stream &&stream)
        : _shared(std::move(shared))
        , _count(std::move(count))
        , _limits(_shared->options.connection)
        , _ws(std::move(stream), static_cast<ControlSink &>(*this))
        , _pingTimer(_ws.get_executor())
        , _messageBucket(_limits.messageRate, _limits.messageBurst)
        , _byteBucket(_limits.byteRate, _limits.byteBurst) {}

    /// Runs the session to its end on its own executor; the completion handler
    /// keeps it alive meanwhile (one coroutine frame less per connection than a
    /// wrapper coroutine holding it).
    static void start(std::shared_ptr<WsSession> session, http::request<http::empty_body> request) {
        auto executor = session->_ws.get_executor();
        auto body = session->serve(std::move(request));
        asio::co_spawn(
            executor, std::move(body),
            [session = std::move(session)](std::exception_ptr error) { logException(error); });
    }

    void deliver(SharedMessage message) override {
        // The sender's own copy of a broadcast is delivered from its own strand:
        // no need to go round the scheduler for it. Not with a shared store: there the
        // broadcasts come from the store's thread, and a message from this strand must
        // queue behind those already posted.
        const auto *strand =
            _ws.get_executor().template target<asio::strand<asio::io_context::executor_type>>();
        if (strand && strand->running_in_this_thread() && !_shared->hub.sharedStore()) {
            enqueue(std::move(message), false); // the room's lock is held: no writing here
            return;
        }
        asio::post(_ws.get_executor(),
                   [self = this->shared_from_this(), message = std::move(message)]() mutable {
                       self->enqueue(std::move(message), true);
                   });
    }

    void closeForRetry() override {
        asio::co_spawn(
            _ws.get_executor(),
            [self = this->shared_from_this()]() -> awaitable<void> {
                co_await self->closeWith(websocket::close_reason(
                    websocket::close_code::try_again_later, "store unavailable"));
            },
            [](std::exception_ptr error) { logException(error); });
    }

    void queueControl(std::string bytes) override {
        if (_done) {
            return;
        }
        const bool pong = !bytes.empty() && static_cast<std::uint8_t>(bytes[0]) == pongOpcodeByte;
        if (pong && _pongPending) {
            // A peer may ping faster than it reads; one answer is all it is owed.
            return;
        }
        if (!fitsQueue(bytes.size())) {
            return;
        }
        _pongPending = _pongPending || pong;
        addQueued(bytes.size());
        _queue.push({std::make_shared<const std::string>(std::move(bytes)), true});
        scheduleFlush();
    }

    void teardownAfterFlush(beast::role_type role, TeardownHandler handler) override {
        _teardownRole = role;
        _teardown.swap(handler); // Boost 1.81's move assignment recurses; swap does not
        if (_done) {
            failTeardown();
        } else if (!_writing) {
            runTeardown();
        }
    }

private:
    using Socket = SessionStream<Stream>;

    SharedState _shared;
    SocketCount _count;
    const ConnectionLimits &_limits;
    // Compression is never negotiated; leaving it out keeps every session smaller.
    websocket::stream<Socket, false> _ws;
    asio::steady_timer _pingTimer;
    std::unique_ptr<asio::steady_timer> _throttleTimer; // made on first use
    TokenBucket _messageBucket;
    TokenBucket _byteBucket;
    std::shared_ptr<Room> _room;
    SendQueue _queue;
    std::unique_ptr<WriteBatch> _batch; // while something is being sent
    TeardownHandler _teardown;          // a close waiting for the queue to drain
    beast::role_type _teardownRole = beast::role_type::server;
    std::uint64_t _queuedBytes = 0;
    Clock::time_point _lastHeard;
    Clock::time_point _acceptedAt;
    unsigned _badFrames = 0;
    bool _writing = false; // a flush is scheduled or a write is on its way
    bool _pinging = false;
    bool _closing = false; // a close frame is on its way; nothing more is sent
    bool _done = false;    // the socket is closed or the session is over
    bool _throttleLogged = false;
    bool _pongPending = false; // a pong is queued or being written
    Clock::time_point _writeStartedAt;

    Stream &stream() { return _ws.next_layer().next_layer(); }

    awaitable<void> serve(http::request<http::empty_body> request) {
        _ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                       websocket::stream_base::none(), false});
        // Before the join, the WebSocket layer checks each frame header against the join's
        // limit, so a peer that announces more is closed without sending a payload byte.
        // After it, the frame limit is enforced here, message by message, so that an
        // oversized clip can still be answered with a reject instead of a dropped connection.
        _ws.read_message_max(joinFrameBytes);
        _ws.auto_fragment(false);
        _ws.text(true);
        // Only an answer shows that the peer reads what it is sent: its own pings do not.
        _ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) {
                _lastHeard = Clock::now();
            }
        });
        const auto [acceptError] = co_await _ws.async_accept(request, asTuple);
        request = {}; // kept by this frame for the whole session otherwise
        if (acceptError) {
            co_return;
        }
        _shared->metrics.connections.fetch_add(1, std::memory_order_relaxed);
        _lastHeard = _acceptedAt = _writeStartedAt = Clock::now();
        schedulePing();
        try {
            co_await readLoop();
        } catch (...) {
            logException(std::current_exception());
        }
        _done = true;
        _pingTimer.cancel();
        if (_room) {
            _shared->hub.leave(_room, this);
            _room.reset();
        }
        _shared->metrics.connections.fetch_sub(1, std::memory_order_relaxed);
    }

    std::string roomText() const {
        return _room ? "room " + roomTag(_room->id) : std::string("a connection before its join");
    }

    // -- sending -------------------------------------------------------------------
    //
    // One writer owns the socket: messages and the WebSocket layer's own frames wait
    // in one queue, and whatever has gathered by the time the socket is free goes out
    // in one write. Under load that is many frames per system call instead of one.

    /// `writeNow`: an idle socket is written at once; otherwise the write waits for the
    /// handlers already queued on the strand, so that what they deliver goes with it.
    void enqueue(SharedMessage message, bool writeNow) {
        if (_done || _closing) {
            return;
        }
        if (!fitsQueue(message->size())) {
            return;
        }
        addQueued(message->size());
        _queue.push({std::move(message), false});
        if (writeNow && !_writing) {
            _writing = true;
            flush();
            return;
        }
        scheduleFlush();
    }

    /// False, with the connection dropped, when `size` more bytes would put it over its
    /// own queue limit or the relay over its total. A connection that has nothing queued
    /// keeps up with what it is sent: it always takes the next message, even one larger
    /// than its limit, and is never the one dropped when slow readers fill the relay's
    /// queues. What it holds is the same shared message the others hold.
    bool fitsQueue(std::size_t size) {
        const bool own = _queue.empty() || _queuedBytes + size <= _limits.maxQueuedBytes;
        const bool total =
            _queue.empty() || _shared->queuedBytes.load(std::memory_order_relaxed) + size <=
                                  _shared->options.global.maxQueuedBytes;
        if (own && total) {
            return true;
        }
        _shared->metrics.dropsSlowReceiver.fetch_add(1, std::memory_order_relaxed);
        if (!own) {
            logLine(roomText() + ": dropped a receiver that fell " + std::to_string(_queuedBytes) +
                    " bytes behind");
        } else if (_shared->shouldLogRefusal()) {
            logLine(roomText() +
                    ": dropped a receiver: the relay's send queues hold their limit of " +
                    std::to_string(_shared->options.global.maxQueuedBytes) + " bytes");
        }
        abort();
        return false;
    }

    void addQueued(std::uint64_t size) {
        _queuedBytes += size;
        _shared->queuedBytes.fetch_add(size, std::memory_order_relaxed);
    }

    void removeQueued(std::uint64_t size) {
        _queuedBytes -= size;
        _shared->queuedBytes.fetch_sub(size, std::memory_order_relaxed);
    }

    /// Lets the messages being delivered right now gather before the first write.
    void scheduleFlush() {
        if (_writing) {
            return;
        }
        _writing = true;
        asio::post(_ws.get_executor(), [self = this->shared_from_this()] { self->flush(); });
    }

    void flush() {
        if (_done || _queue.empty()) {
            _writing = false;
            _batch.reset();
            return;
        }
        if (!_batch) {
            _batch = std::make_unique<WriteBatch>();
        }
        auto &batch = *_batch;
        batch.bufferCount = batch.entries = batch.messages = 0;
        batch.messageBytes = batch.queuedBytes = 0;
        while (batch.entries < _queue.size() && batch.entries < WriteBatch::maxEntries &&
               (batch.entries == 0 || batch.queuedBytes < WriteBatch::softBytes)) {
            const auto &item = _queue[batch.entries];
            const auto size = item.bytes->size();
            if (!item.control) {
                auto &header = batch.headers[batch.messages];
                header = textFrameHeader(size);
                batch.buffers[batch.bufferCount++] = asio::buffer(header.bytes, header.size);
                ++batch.messages;
                batch.messageBytes += size;
            }
            batch.buffers[batch.bufferCount++] = asio::buffer(*item.bytes);
            batch.queuedBytes += size;
            ++batch.entries;
        }
        _writeStartedAt = Clock::now();
        asio::async_write(stream(), batch.sequence(),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->onWritten(ec);
                          });
    }

    void onWritten(beast::error_code ec) {
        if (ec || _done) {
            _writing = false;
            _batch.reset();
            abort();
            return;
        }
        auto &batch = *_batch;
        _shared->metrics.messagesOut.fetch_add(batch.messages, std::memory_order_relaxed);
        _shared->metrics.bytesOut.fetch_add(batch.messageBytes, std::memory_order_relaxed);
        removeQueued(batch.queuedBytes);
        for (std::size_t i = 0; i < batch.entries; ++i) {
            const auto &item = _queue[0];
            if (item.control && static_cast<std::uint8_t>((*item.bytes)[0]) == pongOpcodeByte) {
                _pongPending = false;
            }
            _queue.pop();
        }
        if (!_queue.empty()) {
            flush();
            return;
        }
        _writing = false;
        _batch.reset();
        if (_teardown) {
            runTeardown();
        }
    }

    // The type-erased handler stays in the session and is only called from handlers
    // that run on the session's strand, as the WebSocket layer expects. (Boost 1.81's
    // erased handler can be neither posted directly nor move-assigned.)
    void runTeardown() {
        using beast::websocket::async_teardown;
        async_teardown(
            _teardownRole, stream(),
            [self = this->shared_from_this()](beast::error_code ec) { self->finishTeardown(ec); });
    }

    void failTeardown() {
        asio::post(_ws.get_executor(), [self = this->shared_from_this()] {
            self->finishTeardown(asio::error::operation_aborted);
        });
    }

    void finishTeardown(beast::error_code ec) {
        if (!_teardown) {
            return;
        }
        TeardownHandler handler(std::move(_teardown));
        std::move(handler)(ec);
    }

    /// Ends the connection at once, without a close handshake: for peers that do not
    /// read or do not answer, a handshake would wait on them too.
    void abort() {
        if (_teardown) {
            failTeardown();
        }
        if (_done) {
            return;
        }
        _done = true;
        _queue.clear();
        removeQueued(_queuedBytes);
        auto &socket = tcpSocket(_ws);
        beast::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        _pingTimer.cancel();
        if (_throttleTimer) {
            _throttleTimer->cancel();
        }
    }

    awaitable<void> closeWith(websocket::close_reason reason) {
        if (_done || _closing) {
            co_return;
        }
        _closing = true;
        co_await _ws.async_close(reason, asTuple);
    }

    // -- keeping the peer honest ---------------------------------------------------

    // A plain timer callback rather than a coroutine: it is what every idle
    // connection keeps pending, so it should be small.
    void schedulePing() {
        auto wait = std::chrono::duration_cast<Clock::duration>(_limits.pingInterval);
        if (!_room) {
            // Wakes for the join deadline too, if it comes before the next ping.
            const auto joinLeft = _acceptedAt + _limits.joinTimeout - Clock::now();
            wait = std::max(Clock::duration::zero(), std::min(wait, joinLeft));
        }
        _pingTimer.expires_after(wait);
        _pingTimer.async_wait(
            [self = this->shared_from_this()](beast::error_code ec) { self->onPingTimer(ec); });
    }

    void onPingTimer(beast::error_code ec) {
        if (ec || _done || _closing) {
            return;
        }
        const auto now = Clock::now();
        const bool silent = now - _lastHeard >= _limits.pongTimeout;
        const bool neverJoined = !_room && now - _acceptedAt >= _limits.joinTimeout;
        if (_batch && now - _writeStartedAt >= _limits.pongTimeout) {
            _shared->metrics.dropsWriteStalled.fetch_add(1, std::memory_order_relaxed);
            logLine(roomText() + ": dropped a peer that stopped reading");
            abort();
            return;
        }
        if (silent || neverJoined) {
            _shared->metrics.dropsPongTimeout.fetch_add(1, std::memory_order_relaxed);
            logLine(roomText() + (silent ? ": dropped a peer that stopped answering pings"
                                         : ": dropped a connection that never joined"));
            abort();
            return;
        }
        if (!_pinging) {
            _pinging = true;
            _shared->metrics.pingsSent.fetch_add(1, std::memory_order_relaxed);
            _ws.async_ping({}, [self = this->shared_from_this()](beast::error_code) {
                self->_pinging = false;
            });
        }
        schedulePing();
    }

    /// Counts a frame that made no sense; false when the connection has been closed.
    awaitable<bool> badFrame() {
        _shared->metrics.badFrames.fetch_add(1, std::memory_order_relaxed);
        if (++_badFrames <= _limits.maxBadFrames) {
            co_return true;
        }
        _shared->metrics.dropsBadFrames.fetch_add(1, std::memory_order_relaxed);
        logLine(roomText() + ": closed a connection after " + std::to_string(_badFrames) +
                " malformed frames");
        co_await closeWith(websocket::close_code::policy_error);
        co_return false;
    }

    awaitable<void> throttle(std::size_t bytes) {
        const auto now = Clock::now();
        const auto wait = std::max(_messageBucket.take(1, now),
                                   _byteBucket.take(static_cast<double>(bytes), now));
        if (wait <= Clock::duration::zero()) {
            co_return;
        }
        _shared->metrics.rateLimited.fetch_add(1, std::memory_order_relaxed);
        if (!_throttleLogged) {
            _throttleLogged = true;
            logLine(roomText() + ": a connection hit its rate limit; reading from it slows down");
        }
        if (!_throttleTimer) {
            _throttleTimer = std::make_unique<asio::steady_timer>(_ws.get_executor());
        }
        _throttleTimer->expires_after(wait);
        co_await _throttleTimer->async_wait(asTuple);
    }

    awaitable<void> storeFailed(const StoreError &error) {
        _shared->metrics.storeErrors.fetch_add(1, std::memory_order_relaxed);
        _shared->metrics.dropsStoreError.fetch_add(1, std::memory_order_relaxed);
        logLine(std::string("store error: ") + error.what());
        // Nothing was acknowledged; the client resends after it reconnects. A shared
        // store that failed is most likely unreachable for a while, which "try again
        // later" says; clients reconnect with their back-off on either code.
        co_await closeWith(_shared->hub.sharedStore() ? websocket::close_code::try_again_later
                                                      : websocket::close_code::internal_error);
    }

    // -- receiving -----------------------------------------------------------------

    awaitable<void> readLoop() {
        std::string tail;
        while (!_done && !_closing) {
            beast::flat_buffer buffer;
            std::size_t total = 0;
            bool oversized = false;
            tail.clear();
            std::size_t limit = firstReadBytes;
            for (;;) {
                const auto [ec, n] = co_await _ws.async_read_some(buffer, limit, asTuple);
                if (ec == websocket::error::message_too_big) {
                    // No client sends anything but a small join first: whatever this is,
                    // it is not worth reading.
                    _shared->metrics.dropsOversized.fetch_add(1, std::memory_order_relaxed);
                    logLine("closed a connection whose first message was over " +
                            std::to_string(joinFrameBytes) + " bytes");
                }
                if (ec) {
                    co_return;
                }
                total += n;
                if (!oversized && total > _limits.maxFrameBytes) {
                    oversized = true;
                }
                if (oversized) {
                    // Keep only the end, where the clip's hash is, and let the rest go.
                    const auto data = buffer.cdata();
                    tail.append(static_cast<const char *>(data.data()), data.size());
                    if (tail.size() > tailKept) {
                        tail.erase(0, tail.size() - tailKept);
                    }
                    buffer.consume(buffer.size());
                }
                if (_ws.is_message_done()) {
                    break;
                }
                const std::uint64_t remaining = _ws.read_size_hint(chunkBytes);
                // The rest of the frame is known once its header is read: room for it
                // goes in few steps rather than doubling from a small buffer, but never
                // more than doubles what has arrived, so an announced size costs nothing
                // until its bytes come. Past the frame limit only chunks are read.
                const std::uint64_t grown = std::max<std::uint64_t>(chunkBytes, buffer.size());
                limit = !oversized && total + remaining <= _limits.maxFrameBytes
                            ? static_cast<std::size_t>(std::min(remaining, grown))
                            : chunkBytes;
                if (const auto needed = buffer.size() + limit; needed > buffer.capacity()) {
                    buffer.reserve(needed); // moves what was read to the start
                    adviseHugePages(buffer.data().data(), buffer.capacity());
                }
            }
            _lastHeard = Clock::now();
            _shared->metrics.messagesIn.fetch_add(1, std::memory_order_relaxed);
            _shared->metrics.bytesIn.fetch_add(total, std::memory_order_relaxed);
            co_await throttle(total);
            if (_done || _closing) {
                co_return;
            }
            if (oversized) {
                co_await onOversized(tail);
                continue;
            }
            if (!_ws.got_text()) {
                co_await badFrame();
                continue;
            }
            co_await onText(std::move(buffer));
        }
    }

    // Separate from readLoop so that the parsed message occupies memory only while
    // it is handled, not in the frame every idle connection keeps.
    awaitable<void> onText(beast::flat_buffer buffer) {
        const auto data = buffer.cdata();
        auto message = parseClientMessage(
            std::string_view(static_cast<const char *>(data.data()), data.size()));
        buffer = beast::flat_buffer();
        co_await dispatch(std::move(message));
    }

    awaitable<void> onOversized(const std::string &tail) {
        const auto hash = hashFromTail(tail);
        if (_room && hash) {
            _shared->hub.reject(*this, *hash);
            co_return;
        }
        _shared->metrics.dropsOversized.fetch_add(1, std::memory_order_relaxed);
        logLine(roomText() + ": closed a connection that sent a message over " +
                std::to_string(_limits.maxFrameBytes) + " bytes");
        co_await closeWith(websocket::close_code::too_big);
    }

    awaitable<void> join(const JoinMessage &message) {
        if (!isRoomToken(message.room)) {
            _shared->metrics.dropsJoinRefused.fetch_add(1, std::memory_order_relaxed);
            co_await closeWith(websocket::close_code::policy_error);
            co_return;
        }
        std::optional<StoreError> failure;
        Hub::JoinResult result;
        try {
            result = _shared->hub.join(message.room, this->shared_from_this(), _count.address());
            _room = result.room;
            if (_room) {
                _ws.read_message_max(0);
            }
        } catch (const StoreError &error) {
            failure = error;
        }
        if (failure) {
            co_await storeFailed(*failure);
        } else if (!_room && result.refusal == Hub::JoinRefusal::StoreUnavailable) {
            _shared->metrics.dropsStoreError.fetch_add(1, std::memory_order_relaxed);
            co_await closeWith(websocket::close_reason(websocket::close_code::try_again_later,
                                                       "store unavailable"));
        } else if (!_room) {
            const bool full = result.refusal == Hub::JoinRefusal::RoomFull;
            (full ? _shared->metrics.dropsRoomFull : _shared->metrics.dropsRelayFull)
                .fetch_add(1, std::memory_order_relaxed);
            // 1013 (try again later) would say it better, but Qt clients take it for a
            // protocol error; the client retries with its back-off either way.
            co_await closeWith(
                websocket::close_reason(websocket::close_code::policy_error,
                                        full ? "room full"
                                             : (result.refusal == Hub::JoinRefusal::TooManyRooms
                                                    ? "relay full: too many rooms"
                                                    : "too many new rooms from this address")));
        }
    }

    awaitable<void> dispatch(ClientMessage message) {
        if (!_room) {
            if (const auto *joinMessage = std::get_if<JoinMessage>(&message)) {
                co_await join(*joinMessage);
            } else {
                // The first frame must be a join; a connection belongs to one room.
                _shared->metrics.dropsJoinRefused.fetch_add(1, std::memory_order_relaxed);
                co_await closeWith(websocket::close_code::policy_error);
            }
            co_return;
        }
        std::optional<StoreError> failure;
        try {
            if (const auto *clip = std::get_if<ClipMessage>(&message)) {
                _shared->hub.onClip(*_room, *this, *clip);
            } else if (const auto *refused = std::get_if<RefusedClip>(&message)) {
                if (refused->hash) {
                    _shared->hub.reject(*this, *refused->hash);
                } else {
                    co_await badFrame();
                    if (!_closing) {
                        // A clip without a usable hash cannot be refused by name, and a
                        // client would send it again after every reconnect: close.
                        _shared->metrics.dropsBadFrames.fetch_add(1, std::memory_order_relaxed);
                        co_await closeWith(websocket::close_code::policy_error);
                    }
                }
            } else if (const auto *removal = std::get_if<DeleteMessage>(&message)) {
                // No client lists more clips than a room can hold; each listed hash
                // costs a store lookup under the room's lock.
                if (removal->hashes.size() > _shared->options.room.maxClips) {
                    co_await badFrame();
                } else {
                    _shared->hub.onDelete(*_room, *this, *removal);
                }
            } else if (const auto *clear = std::get_if<ClearMessage>(&message)) {
                _shared->hub.onClear(*_room, *clear);
            } else if (std::holds_alternative<MalformedMessage>(message) ||
                       std::holds_alternative<JoinMessage>(message)) {
                co_await badFrame();
            }
            // Messages of other types are for newer relays; they are ignored.
        } catch (const StoreError &error) {
            failure = error;
        }
        if (failure) {
            co_await storeFailed(*failure);
        }
    }
};

// -- plain HTTP -----------------------------------------------------------------------

template <typename Stream>
awaitable<bool> sendText(Stream &stream, const http::request<http::empty_body> &request,
                         http::status status, std::string body, std::string_view contentType,
                         const HeaderList &extra = {}) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, contentType);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : extra) {
        response.set(name, value);
    }
    response.keep_alive(request.keep_alive());
    response.content_length(body.size());
    if (request.method() != http::verb::head) {
        response.body() = std::move(body);
    }
    beast::get_lowest_layer(stream).expires_after(httpTimeout);
    http::response_serializer<http::string_body> serializer{response};
    if (request.method() == http::verb::head) {
        const auto [ec, n] = co_await http::async_write_header(stream, serializer, asTuple);
        co_return !ec;
    }
    const auto [ec, n] = co_await http::async_write(stream, serializer, asTuple);
    co_return !ec;
}

template <typename Stream>
awaitable<bool> sendFile(Stream &stream, const http::request<http::empty_body> &request,
                         const std::filesystem::path &path, std::string_view contentType,
                         const HeaderList &extra = {}) {
    http::file_body::value_type file;
    beast::error_code ec;
    file.open(path.c_str(), beast::file_mode::scan, ec);
    if (ec) {
        co_return co_await sendText(stream, request, http::status::not_found, "not found\n",
                                    "text/plain; charset=utf-8");
    }
    http::response<http::file_body> response{std::piecewise_construct,
                                             std::make_tuple(std::move(file)),
                                             std::make_tuple(http::status::ok, request.version())};
    response.set(http::field::content_type, contentType);
    response.set("X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : extra) {
        response.set(name, value);
    }
    if (path.filename() == "version.json") {
        response.set(http::field::cache_control, "no-cache");
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::response_serializer<http::file_body> serializer{response};
    if (request.method() == http::verb::head) {
        beast::get_lowest_layer(stream).expires_after(httpTimeout);
        const auto [headerError, n] =
            co_await http::async_write_header(stream, serializer, asTuple);
        co_return !headerError;
    }
    // Streamed piece by piece; the timeout applies to each piece, not to the whole
    // download, so a large file on a slow link is not cut off.
    while (!serializer.is_done()) {
        beast::get_lowest_layer(stream).expires_after(httpTimeout);
        const auto [writeError, n] = co_await http::async_write_some(stream, serializer, asTuple);
        if (writeError) {
            co_return false;
        }
    }
    co_return true;
}

template <typename Stream>
awaitable<bool> respond(ServerState &shared, Stream &stream,
                        const http::request<http::empty_body> &request, bool metricsPort) {
    shared.metrics.httpRequests.fetch_add(1, std::memory_order_relaxed);
    constexpr std::string_view plain = "text/plain; charset=utf-8";
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        co_return co_await sendText(stream, request, http::status::method_not_allowed,
                                    "method not allowed\n", plain);
    }
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path == "/healthz") {
        if (!shared.hub.storeAvailable()) {
            co_return co_await sendText(stream, request, http::status::service_unavailable,
                                        "store unreachable\n", plain);
        }
        co_return co_await sendText(stream, request, http::status::ok, "ok\n", plain);
    }
    if (path == "/metrics") {
        beast::error_code ec;
        const auto peer = tcpSocket(stream).remote_endpoint(ec);
        // Counters tell an outsider how busy the relay is and how it drops peers: only
        // the machine itself, or whoever reaches --metrics-listen, may read them.
        if (!metricsPort && (ec || !peer.address().is_loopback())) {
            co_return co_await sendText(stream, request, http::status::not_found, "not found\n",
                                        plain);
        }
        co_return co_await sendText(stream, request, http::status::ok, shared.metrics.render(),
                                    "text/plain; version=0.0.4; charset=utf-8");
    }
    if (shared.webApp && !metricsPort) {
        if (path == "/app") {
            // Built apart: GCC 12 cannot copy string literals into a coroutine frame here.
            HeaderList location;
            location.emplace_back(std::string("Location"), std::string("/app/"));
            co_return co_await sendText(stream, request, http::status::permanent_redirect,
                                        "/app/\n", plain, location);
        }
        if (const auto file = shared.webApp->resolve(target)) {
            const auto host = request[http::field::host];
            co_return co_await sendFile(stream, request, *file, WebApp::contentType(*file),
                                        WebApp::headers(*file, {host.data(), host.size()}));
        }
    }
    if (shared.files && !metricsPort) {
        if (const auto file = shared.files->resolve(target)) {
            co_return co_await sendFile(stream, request, *file, StaticFiles::contentType(*file));
        }
    }
    co_return co_await sendText(stream, request, http::status::not_found, "not found\n", plain);
}

/// Native clients send no Origin; a browser always does, and a page of any site can
/// open a WebSocket to a relay it can reach (one on the user's own machine included).
/// Only the relay's own pages (the web client it serves) and the operator's list may.
/// Its own pages are recognised by host and port alone: behind a proxy that ends TLS
/// they come as https:// to a relay that itself speaks plain http.
bool originAllowed(const ServerState &shared, const http::request<http::empty_body> &request) {
    const auto origin = request.find(http::field::origin);
    if (origin == request.end()) {
        return true;
    }
    const std::string_view value(origin->value().data(), origin->value().size());
    if (std::find(shared.options.allowedOrigins.begin(), shared.options.allowedOrigins.end(),
                  value) != shared.options.allowedOrigins.end()) {
        return true;
    }
    std::string_view host = value;
    if (host.starts_with("https://")) {
        host.remove_prefix(8);
    } else if (host.starts_with("http://")) {
        host.remove_prefix(7);
    } else {
        return false;
    }
    const auto ownHost = request[http::field::host];
    return !host.empty() && host == std::string_view(ownHost.data(), ownHost.size());
}

/// Starts the WebSocket session on its own, so that nothing of the HTTP stage (its
/// coroutine frames, the stream it moved from) stays alive with an idle connection.
template <typename Stream>
void startSession(SharedState shared, SocketCount count, Stream &&stream,
                  http::request<http::empty_body> request) {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        // The WebSocket layer has its own timeouts; a bare socket saves the stream's timers.
        WsSession<tcp::socket>::start(
            std::make_shared<WsSession<tcp::socket>>(std::move(shared), std::move(count),
                                                     stream.release_socket()),
            std::move(request));
    } else {
        WsSession<Stream>::start(std::make_shared<WsSession<Stream>>(
                                     std::move(shared), std::move(count), std::move(stream)),
                                 std::move(request));
    }
}

template <typename Stream>
awaitable<void> serveHttp(SharedState shared, SocketCount count, Stream stream) {
    beast::flat_buffer buffer;
    bool open = true;
    while (open) {
        std::optional<http::request_parser<http::empty_body>> parser(std::in_place);
        parser->header_limit(16 * 1024);
        beast::get_lowest_layer(stream).expires_after(httpTimeout);
        const auto [ec, n] = co_await http::async_read(stream, buffer, *parser, asTuple);
        if (ec) {
            break;
        }
        auto request = parser->release();
        parser.reset();
        if (websocket::is_upgrade(request)) {
            if (!originAllowed(*shared, request)) {
                shared->metrics.dropsOrigin.fetch_add(1, std::memory_order_relaxed);
                if (shared->shouldLogRefusal()) {
                    logLine("refused a WebSocket from a web page of another origin (see "
                            "--allow-origin)");
                }
                request.keep_alive(false);
                co_await sendText(stream, request, http::status::forbidden, "origin not allowed\n",
                                  "text/plain; charset=utf-8");
                break;
            }
            beast::get_lowest_layer(stream).expires_never();
            startSession(std::move(shared), std::move(count), std::move(stream),
                         std::move(request));
            co_return;
        }
        open = co_await respond(*shared, stream, request, false) && request.keep_alive();
    }
    beast::error_code ignored;
    if constexpr (isTls<Stream>) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
        co_await stream.async_shutdown(asTuple);
    } else {
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

awaitable<void> serveConnection(SharedState shared, SocketCount count, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (shared->tls) {
        beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(stream), *shared->tls);
        beast::get_lowest_layer(tlsStream).expires_after(tlsHandshakeTimeout);
        const auto [ec] =
            co_await tlsStream.async_handshake(asio::ssl::stream_base::server, asTuple);
        if (ec) {
            co_return;
        }
        co_await serveHttp(shared, std::move(count), std::move(tlsStream));
    } else {
        co_await serveHttp(shared, std::move(count), std::move(stream));
    }
}

/// The --metrics-listen port: plain HTTP, /metrics and /healthz only.
awaitable<void> serveMetrics(SharedState shared, SocketCount, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (bool open = true; open;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(8 * 1024);
        stream.expires_after(httpTimeout);
        const auto [ec, n] = co_await http::async_read(stream, buffer, parser, asTuple);
        if (ec) {
            break;
        }
        const auto request = parser.release();
        open = co_await respond(*shared, stream, request, true) && request.keep_alive();
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> acceptLoop(SharedState shared, tcp::acceptor &acceptor, asio::io_context &io,
                           bool metricsPort) {
    asio::steady_timer pause(io);
    bool loggedFull = false;
    while (acceptor.is_open()) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asTuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
            co_return;
        }
        if (ec) {
            // Out of file descriptors and the like: wait a little rather than spin.
            logLine("accept failed: " + ec.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asTuple);
            continue;
        }
        if (shared->openSockets.load() >= shared->options.maxConnections) {
            shared->metrics.dropsServerFull.fetch_add(1, std::memory_order_relaxed);
            if (!loggedFull) {
                loggedFull = true;
                logLine("connection limit of " + std::to_string(shared->options.maxConnections) +
                        " reached; new connections are refused");
            }
            continue; // the socket closes as it goes out of scope
        }
        loggedFull = false;
        beast::error_code ignored;
        const auto peer = socket.remote_endpoint(ignored);
        if (ignored) {
            continue; // gone already
        }
        auto count = SocketCount::take(*shared, peer.address().to_string());
        if (!count) {
            shared->metrics.dropsAddressLimit.fetch_add(1, std::memory_order_relaxed);
            if (shared->shouldLogRefusal()) {
                logLine("an address holds its limit of " +
                        std::to_string(shared->options.global.maxConnectionsPerAddress) +
                        " connections; more from it are refused");
            }
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        if (metricsPort) {
            asio::co_spawn(executor, serveMetrics(shared, std::move(*count), std::move(socket)),
                           logException);
        } else {
            asio::co_spawn(executor, serveConnection(shared, std::move(*count), std::move(socket)),
                           logException);
        }
    }
}

} // namespace

Server::Server(asio::io_context &io, const Options &options, Hub &hub, Metrics &metrics)
    : _io(io)
    , _shared(std::make_shared<ServerState>(options, hub, metrics))
    , _acceptor(asio::make_strand(io))
    , _metricsAcceptor(asio::make_strand(io)) {
    if (!options.publicDir.empty()) {
        try {
            _shared->files.emplace(options.publicDir);
        } catch (const std::exception &e) {
            throw std::runtime_error("--public-dir: " + std::string(e.what()));
        }
    }
    if (!options.webDir.empty()) {
        try {
            _shared->webApp.emplace(options.webDir);
        } catch (const std::exception &e) {
            // The packaged location may simply not be installed; a directory asked for
            // by name must work.
            if (options.webDirGiven) {
                throw std::runtime_error("--web-dir: " + std::string(e.what()));
            }
        }
    }
    if (!options.tlsCert.empty()) {
        auto &tls = _shared->tls.emplace(asio::ssl::context::tls_server);
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use |
                        asio::ssl::context::no_compression);
        // TLS 1.2 and 1.3 only, and with 1.2 only ephemeral key exchange with AEAD
        // ciphers: a stolen key must not open recorded traffic. (1.3's suites all
        // have forward secrecy.)
        SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
        if (SSL_CTX_set_cipher_list(tls.native_handle(), tls12Ciphers) != 1) {
            throw std::runtime_error("TLS: no usable cipher suite");
        }
        SSL_CTX_set_options(tls.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
        try {
            tls.use_certificate_chain_file(options.tlsCert);
        } catch (const std::exception &e) {
            throw std::runtime_error("--tls-cert " + options.tlsCert + ": " + e.what());
        }
        try {
            tls.use_private_key_file(options.tlsKey, asio::ssl::context::pem);
        } catch (const std::exception &e) {
            throw std::runtime_error("--tls-key " + options.tlsKey + ": " + e.what());
        }
    }
}

namespace {

/// Opens, binds and listens. Failures carry the system's reason only: what() of a
/// system_error would add the Boost source file and line, which tell an operator nothing.
tcp::endpoint listenOn(asio::io_context &io, tcp::acceptor &acceptor, const std::string &host,
                       std::uint16_t port, int backlog) {
    const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                ":" + std::to_string(port);
    const auto fail = [&](const boost::system::error_code &ec) {
        return ListenError("Cannot listen on " + address + ": " + ec.message());
    };
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(
        host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        throw fail(ec ? ec : asio::error::host_not_found);
    }
    const tcp::endpoint endpoint = results.begin()->endpoint();
    const auto check = [&] {
        if (ec) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            throw fail(ec);
        }
    };
    acceptor.open(endpoint.protocol(), ec);
    check();
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    check();
    acceptor.bind(endpoint, ec);
    check();
    acceptor.listen(backlog, ec);
    check();
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    check();
    return bound;
}

} // namespace

Server::~Server() = default;

tcp::endpoint Server::listen() {
    return listenOn(_io, _acceptor, _shared->options.listenHost, _shared->options.listenPort,
                    asio::socket_base::max_listen_connections);
}

std::optional<tcp::endpoint> Server::listenMetrics() {
    if (_shared->options.metricsHost.empty()) {
        return std::nullopt;
    }
    return listenOn(_io, _metricsAcceptor, _shared->options.metricsHost,
                    _shared->options.metricsPort, asio::socket_base::max_listen_connections);
}

void Server::start() {
    asio::co_spawn(_acceptor.get_executor(), acceptLoop(_shared, _acceptor, _io, false),
                   logException);
    if (_metricsAcceptor.is_open()) {
        asio::co_spawn(_metricsAcceptor.get_executor(),
                       acceptLoop(_shared, _metricsAcceptor, _io, true), logException);
    }
}

void Server::stop() {
    asio::post(_acceptor.get_executor(), [this] {
        beast::error_code ignored;
        _acceptor.close(ignored);
    });
    asio::post(_metricsAcceptor.get_executor(), [this] {
        beast::error_code ignored;
        _metricsAcceptor.close(ignored);
    });
}

bool Server::usesTls() const {
    return _shared->tls.has_value();
}

} // namespace dovrel::relay
