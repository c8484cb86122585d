/*
 * Sends a session's outgoing data through a single writer. enqueue admits a message only while
 * this session's and the relay-wide queued-byte totals stay within their limits, and otherwise
 * drops the receiver; it then either writes at once or posts one flush. flush gathers queued
 * entries into one batch, adding a text frame header to each message, while control frames from
 * the WebSocket layer go out as they were queued. onWritten pops the batch and flushes again until
 * the queue is empty, and only then runs a pending teardown. abort ends the session hard,
 * closeWith with a close frame.
 */
#pragma once

// Included by session.h.
#include "relay/session.h"

#include <boost/asio/write.hpp>

namespace dovrel::relay {

// One writer owns the socket: messages and the WebSocket layer's own frames wait
// in one queue, and whatever has gathered by the time the socket is free goes out
// in one write. Under load that is many frames per system call instead of one.

template <typename Stream>
void WsSession<Stream>::enqueue(SharedMessage message, bool writeNow) {
    if (_done || _closing) {
        return;
    }
    // On refusal fitsQueue has already aborted the session, so the message is simply dropped.
    if (!fitsQueue(message->size())) {
        return;
    }
    addQueued(message->size());
    _queue.push({std::move(message), false});
    // With writeNow the write starts in this call; otherwise, or while a write is under way,
    // scheduleFlush posts at most one flush, so messages enqueued in the same turn share a write.
    if (writeNow && !_writing) {
        _writing = true;
        flush();
        return;
    }
    scheduleFlush();
}

template <typename Stream>
bool WsSession<Stream>::fitsQueue(std::size_t size) {
    // An empty queue admits any single message whatever its size; only a backlog counts against
    // the limits. Example: with a limit of 1000 and 900 bytes queued, a 200-byte message is
    // refused.
    const bool own = _queue.empty() || _queuedBytes + size <= _limits.maxQueuedBytes;
    const bool total =
        _queue.empty() || _shared->queuedBytes.load(std::memory_order_relaxed) + size <=
                              _shared->options.global.maxQueuedBytes;
    if (own && total) {
        return true;
    }
    _shared->metrics.dropsSlowReceiver.fetch_add(1, std::memory_order_relaxed);
    // Going over its own limit is logged every time; the relay-wide case is logged only as often
    // as shouldLogRefusal allows.
    if (!own) {
        logLine(roomText() + ": dropped a receiver that fell " + std::to_string(_queuedBytes) +
                " bytes behind");
    } else if (_shared->shouldLogRefusal()) {
        logLine(roomText() + ": dropped a receiver: the relay's send queues hold their limit of " +
                std::to_string(_shared->options.global.maxQueuedBytes) + " bytes");
    }
    abort();
    return false;
}

template <typename Stream>
void WsSession<Stream>::addQueued(std::uint64_t size) {
    _queuedBytes += size;
    _shared->queuedBytes.fetch_add(size, std::memory_order_relaxed);
}

template <typename Stream>
void WsSession<Stream>::removeQueued(std::uint64_t size) {
    _queuedBytes -= size;
    _shared->queuedBytes.fetch_sub(size, std::memory_order_relaxed);
}

template <typename Stream>
void WsSession<Stream>::scheduleFlush() {
    if (_writing) {
        return;
    }
    _writing = true;
    asio::post(_ws.get_executor(), [self = this->shared_from_this()] { self->flush(); });
}

template <typename Stream>
void WsSession<Stream>::flush() {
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
    // The first entry always goes in, even past softBytes; after that entries are added until
    // maxEntries, or until softBytes is reached, so a batch may end above softBytes by its last
    // entry.
    while (batch.entries < _queue.size() && batch.entries < WriteBatch::maxEntries &&
           (batch.entries == 0 || batch.queuedBytes < WriteBatch::softBytes)) {
        const auto &item = _queue[batch.entries];
        const auto size = item.bytes->size();
        // Control entries already carry their own framing from the WebSocket layer, so only
        // messages get a header here, and header bytes count in neither messageBytes nor
        // queuedBytes.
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
    // onPingTimer compares this with pongTimeout to drop a peer whose write has stalled.
    _writeStartedAt = Clock::now();
    asio::async_write(stream(), batch.sequence(),
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          self->onWritten(ec);
                      });
}

template <typename Stream>
void WsSession<Stream>::onWritten(beast::error_code ec) {
    if (ec || _done) {
        _writing = false;
        _batch.reset();
        abort();
        return;
    }
    auto &batch = *_batch;
    _shared->metrics.messagesOut.fetch_add(batch.messages, std::memory_order_relaxed);
    _shared->metrics.bytesOut.fetch_add(batch.messageBytes, std::memory_order_relaxed);
    // Only the entries sent leave the queue; anything enqueued during the write stays for the next
    // flush, and _writing stays true so no second writer starts.
    removeQueued(batch.queuedBytes);
    for (std::size_t i = 0; i < batch.entries; ++i) {
        const auto &item = _queue[0];
        // A sent control frame whose first byte is pongOpcodeByte clears _pongPending.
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
    // A teardown the WebSocket layer asked for waits until here, so the close frame and everything
    // queued before it are sent first.
    if (_teardown) {
        runTeardown();
    }
}

template <typename Stream>
void WsSession<Stream>::runTeardown() {
    if (!_joined) {
        // A connection that never joined is owed nothing after its close frame. Waiting for
        // the peer to shut down its end (or to answer a TLS close) would let one that stops
        // after announcing an oversized frame hold the connection open.
        auto &socket = tcpSocket(_ws);
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        // Completion is posted, not called, so the handler never runs inside runTeardown's caller.
        asio::post(_ws.get_executor(),
                   [self = this->shared_from_this()] { self->finishTeardown({}); });
        return;
    }
    using beast::websocket::async_teardown;
    async_teardown(
        _teardownRole, stream(),
        [self = this->shared_from_this()](beast::error_code ec) { self->finishTeardown(ec); });
}

template <typename Stream>
void WsSession<Stream>::failTeardown() {
    asio::post(_ws.get_executor(), [self = this->shared_from_this()] {
        self->finishTeardown(asio::error::operation_aborted);
    });
}

template <typename Stream>
void WsSession<Stream>::finishTeardown(beast::error_code ec) {
    if (!_teardown) {
        return;
    }
    // The handler is moved out before it runs, so _teardown is empty again and a later
    // finishTeardown or failTeardown does nothing.
    TeardownHandler handler(std::move(_teardown));
    std::move(handler)(ec);
}

template <typename Stream>
void WsSession<Stream>::abort() {
    // A pending teardown is failed even when the session is already done, so its handler is not
    // left waiting.
    if (_teardown) {
        failTeardown();
    }
    if (_done) {
        return;
    }
    _done = true;
    _queue.clear();
    // Gives this session's share back to the relay-wide queued-byte total.
    removeQueued(_queuedBytes);
    auto &socket = tcpSocket(_ws);
    beast::error_code ignored;
    // A zero linger makes close reset the connection at once instead of waiting for unsent data.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
    _pingTimer.cancel();
    if (_throttleTimer) {
        _throttleTimer->cancel();
    }
}

template <typename Stream>
void WsSession<Stream>::closeWith(websocket::close_reason reason) {
    if (_done || _closing) {
        return;
    }
    _closing = true;
    // The close frame goes through the stream to the send queue like any control frame; finish
    // runs when the close is over, whatever its result.
    _ws.async_close(reason,
                    [self = this->shared_from_this()](beast::error_code) { self->finish(); });
}

} // namespace dovrel::relay
