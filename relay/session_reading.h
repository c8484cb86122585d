#pragma once

// Included by session.h.
#include "relay/huge_pages.h"
#include "relay/session.h"

namespace dovrel::relay {

// Reading: messages are read piece by piece into buffers sized to what arrives, then
// parsed and handed to the hub.

template <typename Stream>
awaitable<void> WsSession<Stream>::readLoop() {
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

template <typename Stream>
awaitable<void> WsSession<Stream>::onText(beast::flat_buffer buffer) {
    const auto data = buffer.cdata();
    auto message =
        parseClientMessage(std::string_view(static_cast<const char *>(data.data()), data.size()));
    buffer = beast::flat_buffer();
    co_await dispatch(std::move(message));
}

template <typename Stream>
awaitable<void> WsSession<Stream>::onOversized(const std::string &tail) {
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

template <typename Stream>
awaitable<void> WsSession<Stream>::join(const JoinMessage &message) {
    if (!isRoomToken(message.room)) {
        _shared->metrics.dropsJoinRefused.fetch_add(1, std::memory_order_relaxed);
        co_await closeWith(websocket::close_code::policy_error);
        co_return;
    }
    std::optional<StoreError> failure;
    Hub::JoinResult result;
    try {
        result = co_await _shared->hub.join(message.room, this->shared_from_this(),
                                            _count.address(), message.held);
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
        co_await closeWith(
            websocket::close_reason(websocket::close_code::try_again_later, "store unavailable"));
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

template <typename Stream>
awaitable<void> WsSession<Stream>::dispatch(ClientMessage message) {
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
        if (auto *clip = std::get_if<ClipMessage>(&message)) {
            co_await _shared->hub.onClip(_room, this->shared_from_this(), std::move(*clip));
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
        } else if (auto *removal = std::get_if<DeleteMessage>(&message)) {
            // No client lists more clips than a room can hold; each listed hash
            // costs a store lookup under the room's lock.
            if (removal->hashes.size() > _shared->options.room.maxClips) {
                co_await badFrame();
            } else {
                co_await _shared->hub.onDelete(_room, this->shared_from_this(),
                                               std::move(*removal));
            }
        } else if (const auto *clear = std::get_if<ClearMessage>(&message)) {
            co_await _shared->hub.onClear(_room, *clear);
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

} // namespace dovrel::relay
