#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace dovrel::relay {

// What one WebSocket session may read and how fast.

using Clock = std::chrono::steady_clock;

constexpr std::size_t tailKept = 4096;
// What an idle connection holds for its next message; a join or a small clip fits.
constexpr std::size_t firstReadBytes = 256;
constexpr std::size_t chunkBytes = 1 << 20; // reads of a message past the frame limit
// A join is about 70 bytes: before it, nothing larger is read, let alone parsed.
constexpr std::size_t joinFrameBytes = 1024;
constexpr std::uint8_t pongOpcodeByte = 0x8A; // FIN, pong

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
} // namespace dovrel::relay
