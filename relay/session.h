#pragma once

#include "relay/hub.h"
#include "relay/send_queue.h"
#include "relay/server_state.h"
#include "relay/session_limits.h"
#include "relay/session_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace dovrel::relay {

/// One joined (or joining) WebSocket connection. Its parts live apart: reading and
/// the protocol's messages in session_reading.h, the send queue in session_sending.h,
/// pings, rate limits and bad frames in session_guard.h.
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

    /// Answers the opening handshake and reads from then on. The session is kept alive
    /// by the handler of whatever it waits for; an idle one waits for its next frame
    /// only, with no coroutine frames held.
    static void start(std::shared_ptr<WsSession> session,
                      const http::request<http::empty_body> &request) {
        session->accept(request);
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
        asio::post(_ws.get_executor(), [self = this->shared_from_this()] {
            self->closeWith(websocket::close_reason(websocket::close_code::try_again_later,
                                                    "store unavailable"));
        });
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
    bool _finished = false;    // left its room and stopped counting as a connection
    bool _joined = false;      // has been in a room (it stays true after leaving)
    bool _oversized = false;   // the message being read is past the frame limit
    Clock::time_point _writeStartedAt;
    // The message being read. Between messages the buffer holds only what the next
    // read asks for; the tail only while an oversized message goes by.
    beast::flat_buffer _readBuffer;
    std::uint64_t _readTotal = 0;
    std::string _tail;

    Stream &stream() { return _ws.next_layer().next_layer(); }

    void accept(const http::request<http::empty_body> &request) {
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
        // The answer is built from the request here and now; the request need not stay.
        _ws.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
            self->onAccepted(ec);
        });
    }

    void onAccepted(beast::error_code ec) {
        if (ec) {
            return;
        }
        _shared->metrics.connections.fetch_add(1, std::memory_order_relaxed);
        _lastHeard = _acceptedAt = _writeStartedAt = Clock::now();
        schedulePing();
        readNext();
    }

    /// The end of the session as a member: once the socket is gone or the close is over.
    void finish() {
        if (_finished) {
            return;
        }
        _finished = true;
        _done = true;
        _pingTimer.cancel();
        if (_throttleTimer) {
            _throttleTimer->cancel();
        }
        if (_room) {
            _shared->hub.leave(_room, this);
            _room.reset();
        }
        _shared->metrics.connections.fetch_sub(1, std::memory_order_relaxed);
    }

    std::string roomText() const {
        return _room ? "room " + roomTag(_room->id) : std::string("a connection before its join");
    }

    // -- sending (session_sending.h) ------------------------------------------------

    /// `writeNow`: an idle socket is written at once; otherwise the write waits for the
    /// handlers already queued on the strand, so that what they deliver goes with it.
    void enqueue(SharedMessage message, bool writeNow);

    /// False, with the connection dropped, when `size` more bytes would put it over its
    /// own queue limit or the relay over its total. A connection that has nothing queued
    /// keeps up with what it is sent: it always takes the next message, even one larger
    /// than its limit, and is never the one dropped when slow readers fill the relay's
    /// queues. What it holds is the same shared message the others hold.
    bool fitsQueue(std::size_t size);

    void addQueued(std::uint64_t size);

    void removeQueued(std::uint64_t size);

    /// Lets the messages being delivered right now gather before the first write.
    void scheduleFlush();

    void flush();

    void onWritten(beast::error_code ec);

    // The type-erased handler stays in the session and is only called from handlers
    // that run on the session's strand, as the WebSocket layer expects. (Boost 1.81's
    // erased handler can be neither posted directly nor move-assigned.)
    void runTeardown();

    void failTeardown();

    void finishTeardown(beast::error_code ec);

    /// Ends the connection at once, without a close handshake: for peers that do not
    /// read or do not answer, a handshake would wait on them too.
    void abort();

    /// Starts the close handshake; the session finishes when it is over.
    void closeWith(websocket::close_reason reason);

    // -- keeping the peer honest (session_guard.h) ---------------------------------

    // A plain timer callback rather than a coroutine: it is what every idle
    // connection keeps pending, so it should be small.
    void schedulePing();

    void onPingTimer(beast::error_code ec);

    /// Counts a frame that made no sense; false when the connection has been closed.
    bool badFrame();

    /// How long reading must pause before the next message, for the rate limits.
    Clock::duration throttle(std::size_t bytes);

    void storeFailed(const StoreError &error);

    // -- receiving (session_reading.h) ---------------------------------------------

    // Reading is a chain of plain handlers, not a coroutine: a suspended coroutine keeps
    // its frames (and Asio's around them) for as long as the connection is idle.

    /// Starts reading the next message, or ends the session when it is over.
    void readNext();

    void readSome(std::size_t limit);

    void onRead(beast::error_code ec, std::size_t bytes);

    /// A whole message has been read (and any rate-limit pause is over).
    void onMessage();

    /// False when the message went to the store and reading resumes once it answers.
    bool onText();

    void onOversized();

    bool join(const JoinMessage &message);

    void joined(Hub::JoinResult result);

    bool dispatch(ClientMessage message);

    /// Runs a hub call that waits for the shared store; reading resumes when it is over.
    template <typename T>
    void awaitStore(asio::awaitable<T> call);

    void onStoreAnswered(std::exception_ptr error,
                         std::optional<Hub::JoinResult> joinResult = std::nullopt);
};

} // namespace dovrel::relay

#include "relay/session_guard.h"
#include "relay/session_reading.h"
#include "relay/session_sending.h"
