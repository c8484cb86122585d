#pragma once

// Included by session.h.
#include "relay/huge_pages.h"
#include "relay/session.h"

namespace dovrel::relay {

// Reading: messages are read piece by piece into buffers sized to what arrives, then
// parsed and handed to the hub.

template <typename Stream>
void WsSession<Stream>::readNext() {
    if (_done || _closing) {
        if (!_closing) {
            finish(); // a close under way finishes the session when it is over
        }
        return;
    }
    _readTotal = 0;
    _oversized = false;
    std::string().swap(_tail);
    // What a large message or chunks of an oversized one needed goes back now.
    if (_readBuffer.capacity() > firstReadBytes) {
        _readBuffer = beast::flat_buffer();
    } else {
        _readBuffer.clear();
    }
    readSome(firstReadBytes);
}

template <typename Stream>
void WsSession<Stream>::readSome(std::size_t limit) {
    // Straight into the session's buffer, as much as the WebSocket layer's dynamic-buffer
    // read would ask for: the read every idle connection waits in then holds one
    // operation (and its handler's copy of the executor) less.
    const auto space = _readBuffer.prepare(std::min(_ws.read_size_hint(_readBuffer), limit));
    _ws.async_read_some(space,
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->_readBuffer.commit(n);
                            self->onRead(ec, n);
                        });
}

template <typename Stream>
void WsSession<Stream>::onRead(beast::error_code ec, std::size_t bytes) {
    if (ec == websocket::error::message_too_big) {
        // No client sends anything but a small join first: whatever this is,
        // it is not worth reading.
        _shared->metrics.dropsOversized.fetch_add(1, std::memory_order_relaxed);
        logLine("closed a connection whose first message was over " +
                std::to_string(joinFrameBytes) + " bytes");
    }
    if (ec) {
        finish();
        return;
    }
    try {
        _readTotal += bytes;
        if (!_oversized && _readTotal > _limits.maxFrameBytes) {
            _oversized = true;
        }
        if (_oversized) {
            // Keep only the end, where the clip's hash is, and let the rest go.
            const auto data = _readBuffer.cdata();
            _tail.append(static_cast<const char *>(data.data()), data.size());
            if (_tail.size() > tailKept) {
                _tail.erase(0, _tail.size() - tailKept);
            }
            _readBuffer.consume(_readBuffer.size());
        }
        if (!_ws.is_message_done()) {
            const std::uint64_t remaining = _ws.read_size_hint(chunkBytes);
            // The rest of the frame is known once its header is read: room for it
            // goes in few steps rather than doubling from a small buffer, but never
            // more than doubles what has arrived, so an announced size costs nothing
            // until its bytes come. Past the frame limit only chunks are read.
            const std::uint64_t grown = std::max<std::uint64_t>(chunkBytes, _readBuffer.size());
            const std::size_t limit = !_oversized && _readTotal + remaining <= _limits.maxFrameBytes
                                          ? static_cast<std::size_t>(std::min(remaining, grown))
                                          : chunkBytes;
            if (const auto needed = _readBuffer.size() + limit; needed > _readBuffer.capacity()) {
                _readBuffer.reserve(needed); // moves what was read to the start
                adviseHugePages(_readBuffer.data().data(), _readBuffer.capacity());
            }
            readSome(limit);
            return;
        }
        _lastHeard = Clock::now();
        _shared->metrics.messagesIn.fetch_add(1, std::memory_order_relaxed);
        _shared->metrics.bytesIn.fetch_add(_readTotal, std::memory_order_relaxed);
        if (const auto wait = throttle(_readTotal); wait > Clock::duration::zero()) {
            if (!_throttleTimer) {
                _throttleTimer = std::make_unique<asio::steady_timer>(_ws.get_executor());
            }
            _throttleTimer->expires_after(wait);
            _throttleTimer->async_wait(
                [self = this->shared_from_this()](beast::error_code) { self->onMessage(); });
            return;
        }
    } catch (...) {
        logException(std::current_exception());
        finish();
        return;
    }
    onMessage();
}

template <typename Stream>
void WsSession<Stream>::onMessage() {
    if (_done || _closing) {
        readNext();
        return;
    }
    bool readOn = true;
    try {
        if (_oversized) {
            onOversized();
        } else if (!_ws.got_text()) {
            badFrame();
        } else {
            readOn = onText();
        }
    } catch (...) {
        logException(std::current_exception());
        finish();
        return;
    }
    if (readOn) {
        readNext();
    }
}

template <typename Stream>
bool WsSession<Stream>::onText() {
    const auto data = _readBuffer.cdata();
    auto message =
        parseClientMessage(std::string_view(static_cast<const char *>(data.data()), data.size()));
    // Given back before the message is handled: an idle connection keeps no more than
    // its next read asks for.
    _readBuffer = beast::flat_buffer();
    return dispatch(std::move(message));
}

template <typename Stream>
void WsSession<Stream>::onOversized() {
    const auto hash = hashFromTail(_tail);
    if (_room && hash) {
        _shared->hub.reject(*this, *hash);
        return;
    }
    _shared->metrics.dropsOversized.fetch_add(1, std::memory_order_relaxed);
    logLine(roomText() + ": closed a connection that sent a message over " +
            std::to_string(_limits.maxFrameBytes) + " bytes");
    closeWith(websocket::close_code::too_big);
}

template <typename Stream>
template <typename T>
void WsSession<Stream>::awaitStore(asio::awaitable<T> call) {
    // The hub's coroutine runs on this session's strand; the next message is read once
    // it is over, so a connection's messages reach the store in the order sent.
    asio::co_spawn(_ws.get_executor(), std::move(call),
                   [self = this->shared_from_this()](std::exception_ptr error, auto... answer) {
                       self->onStoreAnswered(error, std::move(answer)...);
                   });
}

template <typename Stream>
void WsSession<Stream>::onStoreAnswered(std::exception_ptr error,
                                        std::optional<Hub::JoinResult> joinResult) {
    try {
        try {
            if (error) {
                std::rethrow_exception(error);
            }
            if (joinResult) {
                joined(std::move(*joinResult));
            }
        } catch (const StoreError &failure) {
            storeFailed(failure);
        }
    } catch (...) {
        logException(std::current_exception());
        finish();
        return;
    }
    readNext();
}

template <typename Stream>
bool WsSession<Stream>::join(const JoinMessage &message) {
    if (!isRoomToken(message.room)) {
        _shared->metrics.dropsJoinRefused.fetch_add(1, std::memory_order_relaxed);
        closeWith(websocket::close_code::policy_error);
        return true;
    }
    auto &hub = _shared->hub;
    if (hub.sharedStore()) {
        awaitStore(
            hub.join(message.room, this->shared_from_this(), _count.address(), message.held));
        return false;
    }
    std::optional<StoreError> failure;
    Hub::JoinResult result;
    try {
        result =
            hub.joinNow(message.room, this->shared_from_this(), _count.address(), message.held);
    } catch (const StoreError &error) {
        failure = error;
    }
    if (failure) {
        storeFailed(*failure);
    } else {
        joined(std::move(result));
    }
    return true;
}

template <typename Stream>
void WsSession<Stream>::joined(Hub::JoinResult result) {
    if (result.room && _finished) {
        // The connection ended while the store answered: it must not stay a member.
        _shared->hub.leave(result.room, this);
        return;
    }
    _room = std::move(result.room);
    if (_room) {
        _joined = true;
        _ws.read_message_max(0);
    } else if (result.refusal == Hub::JoinRefusal::StoreUnavailable) {
        _shared->metrics.dropsStoreError.fetch_add(1, std::memory_order_relaxed);
        closeWith(
            websocket::close_reason(websocket::close_code::try_again_later, "store unavailable"));
    } else {
        const bool full = result.refusal == Hub::JoinRefusal::RoomFull;
        (full ? _shared->metrics.dropsRoomFull : _shared->metrics.dropsRelayFull)
            .fetch_add(1, std::memory_order_relaxed);
        // 1013 (try again later) would say it better, but Qt clients take it for a
        // protocol error; the client retries with its back-off either way.
        closeWith(websocket::close_reason(websocket::close_code::policy_error,
                                          full ? "room full"
                                               : (result.refusal == Hub::JoinRefusal::TooManyRooms
                                                      ? "relay full: too many rooms"
                                                      : "too many new rooms from this address")));
    }
}

template <typename Stream>
bool WsSession<Stream>::dispatch(ClientMessage message) {
    if (!_room) {
        if (const auto *joinMessage = std::get_if<JoinMessage>(&message)) {
            return join(*joinMessage);
        }
        // The first frame must be a join; a connection belongs to one room.
        _shared->metrics.dropsJoinRefused.fetch_add(1, std::memory_order_relaxed);
        closeWith(websocket::close_code::policy_error);
        return true;
    }
    auto &hub = _shared->hub;
    // With a shared store the hub's answer is awaited before reading on; a local store
    // answers at once.
    const bool shared = hub.sharedStore();
    std::optional<StoreError> failure;
    try {
        if (auto *clip = std::get_if<ClipMessage>(&message)) {
            if (shared) {
                awaitStore(hub.onClip(_room, this->shared_from_this(), std::move(*clip)));
                return false;
            }
            hub.onClipNow(*_room, *this, *clip);
        } else if (const auto *refused = std::get_if<RefusedClip>(&message)) {
            if (refused->hash) {
                hub.reject(*this, *refused->hash);
            } else {
                badFrame();
                if (!_closing) {
                    // A clip without a usable hash cannot be refused by name, and a
                    // client would send it again after every reconnect: close.
                    _shared->metrics.dropsBadFrames.fetch_add(1, std::memory_order_relaxed);
                    closeWith(websocket::close_code::policy_error);
                }
            }
        } else if (auto *removal = std::get_if<DeleteMessage>(&message)) {
            // No client lists more clips than a room can hold; each listed hash
            // costs a store lookup under the room's lock.
            if (removal->hashes.size() > _shared->options.room.maxClips) {
                badFrame();
            } else if (shared) {
                awaitStore(hub.onDelete(_room, this->shared_from_this(), std::move(*removal)));
                return false;
            } else {
                hub.onDeleteNow(*_room, *this, *removal);
            }
        } else if (const auto *clear = std::get_if<ClearMessage>(&message)) {
            if (shared) {
                awaitStore(hub.onClear(_room, *clear));
                return false;
            }
            hub.onClearNow(*_room, *clear);
        } else if (std::holds_alternative<MalformedMessage>(message) ||
                   std::holds_alternative<JoinMessage>(message)) {
            badFrame();
        }
        // Messages of other types are for newer relays; they are ignored.
    } catch (const StoreError &error) {
        failure = error;
    }
    if (failure) {
        storeFailed(*failure);
    }
    return true;
}

} // namespace dovrel::relay
