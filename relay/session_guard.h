#pragma once

// Included by session.h.
#include "relay/session.h"

namespace dovrel::relay {

// Keeping the peer honest: pings it must answer, a join it must send in time, rate
// limits, and how many malformed frames it may send.

template <typename Stream>
void WsSession<Stream>::schedulePing() {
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

template <typename Stream>
void WsSession<Stream>::onPingTimer(beast::error_code ec) {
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
        _ws.async_ping(
            {}, [self = this->shared_from_this()](beast::error_code) { self->_pinging = false; });
    }
    schedulePing();
}

template <typename Stream>
bool WsSession<Stream>::badFrame() {
    _shared->metrics.badFrames.fetch_add(1, std::memory_order_relaxed);
    if (++_badFrames <= _limits.maxBadFrames) {
        return true;
    }
    _shared->metrics.dropsBadFrames.fetch_add(1, std::memory_order_relaxed);
    logLine(roomText() + ": closed a connection after " + std::to_string(_badFrames) +
            " malformed frames");
    closeWith(websocket::close_code::policy_error);
    return false;
}

template <typename Stream>
Clock::duration WsSession<Stream>::throttle(std::size_t bytes) {
    const auto now = Clock::now();
    const auto wait =
        std::max(_messageBucket.take(1, now), _byteBucket.take(static_cast<double>(bytes), now));
    if (wait <= Clock::duration::zero()) {
        return Clock::duration::zero();
    }
    _shared->metrics.rateLimited.fetch_add(1, std::memory_order_relaxed);
    if (!_throttleLogged) {
        _throttleLogged = true;
        logLine(roomText() + ": a connection hit its rate limit; reading from it slows down");
    }
    return wait;
}

template <typename Stream>
void WsSession<Stream>::storeFailed(const StoreError &error) {
    _shared->metrics.storeErrors.fetch_add(1, std::memory_order_relaxed);
    _shared->metrics.dropsStoreError.fetch_add(1, std::memory_order_relaxed);
    logLine(std::string("store error: ") + error.what());
    // Nothing was acknowledged; the client resends after it reconnects. A shared
    // store that failed is most likely unreachable for a while, which "try again
    // later" says; clients reconnect with their back-off on either code.
    closeWith(_shared->hub.sharedStore() ? websocket::close_code::try_again_later
                                         : websocket::close_code::internal_error);
}

} // namespace dovrel::relay
