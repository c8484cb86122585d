#pragma once

#include "relay/hub.h"
#include "relay/log.h"
#include "relay/metrics.h"
#include "relay/options.h"
#include "relay/static_files.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

namespace dovrel::relay {

// What every connection of one relay shares, and the counting of its sockets.

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

template <typename>
constexpr bool isTls = false;
template <typename Next>
constexpr bool isTls<beast::ssl_stream<Next>> = true;

inline void logException(std::exception_ptr error) {
    if (!error) {
        return;
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        logLine(std::string("connection ended by an internal error: ") + e.what());
    }
}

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
} // namespace dovrel::relay
