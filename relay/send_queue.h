#pragma once

#include "relay/hub.h"
#include "relay/protocol.h"
#include "relay/session_stream.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace dovrel::relay {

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
} // namespace dovrel::relay
