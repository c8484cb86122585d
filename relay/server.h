#pragma once

#include "relay/hub.h"
#include "relay/metrics.h"
#include "relay/options.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <stdexcept>

namespace dovrel::relay {

struct ServerState;

/// The listening socket and every connection on it: WebSocket sessions for the
/// protocol, plain HTTP for /healthz, /metrics and the public files, all behind TLS
/// when a certificate is configured.
/// The relay cannot listen where it was told to. The message is for the operator:
/// "Cannot listen on 127.0.0.1:8787: Address already in use".
struct ListenError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Server {
public:
    /// Loads the TLS certificate and the public directory; throws std::runtime_error
    /// with a message for the operator when either is unusable.
    Server(boost::asio::io_context &io, const Options &options, Hub &hub, Metrics &metrics);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /// Binds and listens; returns the bound address (the port is chosen by the system
    /// when the options ask for port 0). Throws ListenError.
    boost::asio::ip::tcp::endpoint listen();
    /// Binds the --metrics-listen address, when one is configured; returns it. Throws
    /// ListenError.
    std::optional<boost::asio::ip::tcp::endpoint> listenMetrics();
    /// Starts accepting connections on the io_context's threads.
    void start();
    /// Stops accepting; open connections are left to the io_context's shutdown.
    void stop();

    [[nodiscard]] bool usesTls() const;

private:
    boost::asio::io_context &_io;
    std::shared_ptr<ServerState> _shared;
    boost::asio::ip::tcp::acceptor _acceptor;
    boost::asio::ip::tcp::acceptor _metricsAcceptor;
};

} // namespace dovrel::relay
