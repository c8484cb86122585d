#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace dovrel::relay {

/// Where the WebSocket layer's own writes go: its handshake response, pings,
/// pongs and close frames. The session queues them in order with its messages,
/// so that one writer owns the socket and can send many frames in one system call.
class ControlSink {
public:
    using TeardownHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

    /// Bytes to send as they are, after everything queued before them.
    virtual void queueControl(std::string bytes) = 0;
    /// Shuts the connection down once everything queued has been sent.
    virtual void teardownAfterFlush(boost::beast::role_type role, TeardownHandler handler) = 0;

protected:
    ~ControlSink() = default;
};

/// The stream under the relay's WebSocket layer. Reads go straight to `Next`;
/// writes are handed to the sink and complete at once, because the sink, not
/// the WebSocket layer, decides when bytes reach the socket.
template <typename Next>
class SessionStream {
public:
    using next_layer_type = Next;
    using executor_type = typename Next::executor_type;

    SessionStream(Next &&next, ControlSink &sink)
        : _next(std::move(next))
        , _sink(&sink) {}

    Next &next_layer() { return _next; }
    const Next &next_layer() const { return _next; }
    executor_type get_executor() { return _next.get_executor(); }
    ControlSink &sink() { return *_sink; }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers &buffers, Token &&token) {
        return _next.async_read_some(buffers, std::forward<Token>(token));
    }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers &buffers, Token &&token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers &data) {
                std::string bytes(boost::asio::buffer_size(data), '\0');
                boost::asio::buffer_copy(boost::asio::buffer(bytes), data);
                const std::size_t size = bytes.size();
                _sink->queueControl(std::move(bytes));
                boost::asio::post(get_executor(),
                                  boost::beast::bind_front_handler(
                                      std::move(handler), boost::beast::error_code{}, size));
            },
            token, buffers);
    }

private:
    Next _next;
    ControlSink *_sink;
};

/// Found by the WebSocket layer when it closes the connection.
template <typename Next, typename Handler>
void async_teardown(boost::beast::role_type role, SessionStream<Next> &stream, Handler &&handler) {
    stream.sink().teardownAfterFlush(role,
                                     ControlSink::TeardownHandler(std::forward<Handler>(handler)));
}

/// The header of an unmasked, unfragmented text frame carrying `size` bytes, as a
/// server sends it: 2, 4 or 10 bytes.
struct FrameHeader {
    std::uint8_t bytes[10];
    std::uint8_t size;
};

inline FrameHeader textFrameHeader(std::uint64_t size) {
    FrameHeader header{};
    header.bytes[0] = 0x81; // FIN, text
    if (size < 126) {
        header.bytes[1] = static_cast<std::uint8_t>(size);
        header.size = 2;
    } else if (size <= 0xFFFF) {
        header.bytes[1] = 126;
        header.bytes[2] = static_cast<std::uint8_t>(size >> 8);
        header.bytes[3] = static_cast<std::uint8_t>(size);
        header.size = 4;
    } else {
        header.bytes[1] = 127;
        for (int i = 0; i < 8; ++i) {
            header.bytes[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
        }
        header.size = 10;
    }
    return header;
}

} // namespace dovrel::relay
