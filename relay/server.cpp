/*
 * Accepts TCP connections and takes each through TLS (when a context is configured), then HTTP,
 * and on a WebSocket upgrade hands it to a session. Server owns two acceptors: listen and
 * listenMetrics bind them, start spawns one accept loop per open acceptor, and stop closes them
 * from their strands. Each accepted socket must pass the global limit in the loop and win a
 * SocketCount for its address. That count then moves through serveConnection and serveHttp into
 * the session, and is released when whichever of them holds it ends. The shared ServerState also
 * carries the TLS context, the counters and the once-a-second refusal log.
 */
#include "relay/server.h"

#include "relay/http_routes.h"
#include "relay/log.h"
#include "relay/server_state.h"
#include "relay/session.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>

namespace dovrel::relay {

namespace {

// Bounds the handshake only; after it each HTTP read sets its own httpTimeout deadline.
constexpr auto tlsHandshakeTimeout = std::chrono::seconds(15);
constexpr const char *tls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                     "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                     "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

/// Starts the WebSocket session on its own, so that nothing of the HTTP stage (its
/// coroutine frames, the stream it moved from) stays alive with an idle connection.
template <typename Stream>
void startSession(SharedState shared, SocketCount count, Stream &&stream,
                  http::request<http::empty_body> request) {
    // A plain TCP stream gives up its bare socket to the session, while any other stream (the TLS
    // one) is moved into it whole.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
        // The WebSocket layer has its own timeouts; a bare socket saves the stream's timers.
        WsSession<tcp::socket>::start(
            std::make_shared<WsSession<tcp::socket>>(std::move(shared), std::move(count),
                                                     stream.release_socket()),
            std::move(request));
    } else {
        WsSession<Stream>::start(std::make_shared<WsSession<Stream>>(
                                     std::move(shared), std::move(count), std::move(stream)),
                                 std::move(request));
    }
}

// Serves keep-alive HTTP requests until a read fails, a response or the client asks to close, or
// an upgrade hands the stream off. The buffer outlives each request, so bytes already read past
// one request are parsed as the next.
template <typename Stream>
awaitable<void> serveHttp(SharedState shared, SocketCount count, Stream stream) {
    beast::flat_buffer buffer;
    bool open = true;
    while (open) {
        // The parser is held in an optional so it can be destroyed right after release, before the
        // awaits below; a fresh one is made per request because a Beast parser reads one message.
        std::optional<http::request_parser<http::empty_body>> parser(std::in_place);
        parser->header_limit(16 * 1024);
        beast::get_lowest_layer(stream).expires_after(httpTimeout);
        // An error here covers a timeout, headers over the limit and the peer closing; all of them
        // end the loop and go to the shutdown below.
        const auto [ec, n] = co_await http::async_read(stream, buffer, *parser, asTuple);
        if (ec) {
            break;
        }
        auto request = parser->release();
        parser.reset();
        // An upgrade from a disallowed origin is answered with 403 and the connection ends; the
        // refusal is counted every time but logged at most once a second.
        if (websocket::is_upgrade(request)) {
            if (!originAllowed(*shared, request)) {
                shared->metrics.dropsOrigin.fetch_add(1, std::memory_order_relaxed);
                if (shared->shouldLogRefusal()) {
                    logLine("refused a WebSocket from a web page of another origin (see "
                            "--allow-origin)");
                }
                request.keep_alive(false);
                co_await sendText(stream, request, http::status::forbidden, "origin not allowed\n",
                                  "text/plain; charset=utf-8");
                break;
            }
            // The request's deadline is cleared so it cannot expire on the stream once the session
            // owns it.
            beast::get_lowest_layer(stream).expires_never();
            startSession(std::move(shared), std::move(count), std::move(stream),
                         std::move(request));
            // Returning here skips the shutdown below: the session now owns both the stream and
            // the count.
            co_return;
        }
        // Both respond's result and the client's keep-alive must allow another request; respond
        // gets false here and true on the metrics port.
        open = co_await respond(*shared, stream, request, false) && request.keep_alive();
    }
    beast::error_code ignored;
    // A TLS connection gets a close_notify exchange bounded to five seconds; a plain one only
    // shuts its sending side so the peer sees end of stream, and the socket closes when the stream
    // leaves scope.
    if constexpr (isTls<Stream>) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
        co_await stream.async_shutdown(asTuple);
    } else {
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
}

// A failed handshake just ends the coroutine, which releases the count with it.
awaitable<void> serveConnection(SharedState shared, SocketCount count, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    if (shared->tls) {
        beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(stream), *shared->tls);
        beast::get_lowest_layer(tlsStream).expires_after(tlsHandshakeTimeout);
        const auto [ec] =
            co_await tlsStream.async_handshake(asio::ssl::stream_base::server, asTuple);
        if (ec) {
            co_return;
        }
        co_await serveHttp(shared, std::move(count), std::move(tlsStream));
    } else {
        co_await serveHttp(shared, std::move(count), std::move(stream));
    }
}

/// The --metrics-listen port: plain HTTP, /metrics and /healthz only.
awaitable<void> serveMetrics(SharedState shared, SocketCount, tcp::socket socket) {
    // The unnamed SocketCount parameter still lives in the coroutine frame, so a metrics
    // connection counts toward both limits until it ends.
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (bool open = true; open;) {
        http::request_parser<http::empty_body> parser;
        // There is no upgrade check on this port: every request goes straight to respond.
        parser.header_limit(8 * 1024);
        stream.expires_after(httpTimeout);
        const auto [ec, n] = co_await http::async_read(stream, buffer, parser, asTuple);
        if (ec) {
            break;
        }
        const auto request = parser.release();
        open = co_await respond(*shared, stream, request, true) && request.keep_alive();
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Accepts until the acceptor is closed. stop's close makes the pending accept complete with
// operation_aborted, which ends the loop.
awaitable<void> acceptLoop(SharedState shared, tcp::acceptor &acceptor, asio::io_context &io,
                           bool metricsPort) {
    asio::steady_timer pause(io);
    // loggedFull keeps the full-server message to one per run of refusals; it resets once a socket
    // gets past the limit check.
    bool loggedFull = false;
    while (acceptor.is_open()) {
        // Each accepted socket gets a new strand of its own, separate from the acceptor's.
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asTuple);
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
            co_return;
        }
        if (ec) {
            // Out of file descriptors and the like: wait a little rather than spin.
            logLine("accept failed: " + ec.message());
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(asTuple);
            continue;
        }
        // Checked before the address lookup, so a full server refuses without touching the address
        // map.
        if (shared->openSockets.load() >= shared->options.maxConnections) {
            shared->metrics.dropsServerFull.fetch_add(1, std::memory_order_relaxed);
            if (!loggedFull) {
                loggedFull = true;
                logLine("connection limit of " + std::to_string(shared->options.maxConnections) +
                        " reached; new connections are refused");
            }
            continue; // the socket closes as it goes out of scope
        }
        loggedFull = false;
        beast::error_code ignored;
        const auto peer = socket.remote_endpoint(ignored);
        if (ignored) {
            continue; // gone already
        }
        // Example: with maxConnectionsPerAddress 4 and four live sockets from one address, take
        // returns nothing for a fifth, which is refused below.
        auto count = SocketCount::take(*shared, peer.address().to_string());
        if (!count) {
            shared->metrics.dropsAddressLimit.fetch_add(1, std::memory_order_relaxed);
            if (shared->shouldLogRefusal()) {
                logLine("an address holds its limit of " +
                        std::to_string(shared->options.global.maxConnectionsPerAddress) +
                        " connections; more from it are refused");
            }
            // Linger on with a zero timeout makes the close at scope exit reset the connection
            // instead of a graceful FIN.
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            continue;
        }
        // Nagle's algorithm is off so small frames go out without waiting for more data.
        socket.set_option(tcp::no_delay(true), ignored);
        auto executor = socket.get_executor();
        if (metricsPort) {
            asio::co_spawn(executor, serveMetrics(shared, std::move(*count), std::move(socket)),
                           logException);
        } else {
            asio::co_spawn(executor, serveConnection(shared, std::move(*count), std::move(socket)),
                           logException);
        }
    }
}

} // namespace

// Each acceptor gets its own strand, which start and stop later run on. Failures of a named file
// or directory are rethrown as runtime_error prefixed with the option it came from.
Server::Server(asio::io_context &io, const Options &options, Hub &hub, Metrics &metrics)
    : _io(io)
    , _shared(std::make_shared<ServerState>(options, hub, metrics))
    , _acceptor(asio::make_strand(io))
    , _metricsAcceptor(asio::make_strand(io)) {
    if (!options.publicDir.empty()) {
        try {
            _shared->files.emplace(options.publicDir);
        } catch (const std::exception &e) {
            throw std::runtime_error("--public-dir: " + std::string(e.what()));
        }
    }
    // When webDirGiven is false a load failure is swallowed and webApp stays empty.
    if (!options.webDir.empty()) {
        try {
            _shared->webApp.emplace(options.webDir);
        } catch (const std::exception &e) {
            // The packaged location may simply not be installed; a directory asked for
            // by name must work.
            if (options.webDirGiven) {
                throw std::runtime_error("--web-dir: " + std::string(e.what()));
            }
        }
    }
    if (!options.tlsCert.empty()) {
        // The context exists only when a certificate path is set; serveConnection and usesTls both
        // test its presence.
        auto &tls = _shared->tls.emplace(asio::ssl::context::tls_server);
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use |
                        asio::ssl::context::no_compression);
        // TLS 1.2 and 1.3 only, and with 1.2 only ephemeral key exchange with AEAD
        // ciphers: a stolen key must not open recorded traffic. (1.3's suites all
        // have forward secrecy.)
        SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
        // OpenSSL returns 1 when at least one listed suite is usable; any other result stops
        // startup.
        if (SSL_CTX_set_cipher_list(tls.native_handle(), tls12Ciphers) != 1) {
            throw std::runtime_error("TLS: no usable cipher suite");
        }
        // The server's order of the listed suites then decides the suite, not the client's.
        SSL_CTX_set_options(tls.native_handle(), SSL_OP_CIPHER_SERVER_PREFERENCE);
        try {
            tls.use_certificate_chain_file(options.tlsCert);
        } catch (const std::exception &e) {
            throw std::runtime_error("--tls-cert " + options.tlsCert + ": " + e.what());
        }
        try {
            tls.use_private_key_file(options.tlsKey, asio::ssl::context::pem);
        } catch (const std::exception &e) {
            throw std::runtime_error("--tls-key " + options.tlsKey + ": " + e.what());
        }
    }
}

namespace {

/// Opens, binds and listens. Failures carry the system's reason only: what() of a
/// system_error would add the Boost source file and line, which tell an operator nothing.
tcp::endpoint listenOn(asio::io_context &io, tcp::acceptor &acceptor, const std::string &host,
                       std::uint16_t port, int backlog) {
    // IPv6 literals are bracketed for the message: host "::1" and port 8787 give "[::1]:8787".
    const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                ":" + std::to_string(port);
    const auto fail = [&](const boost::system::error_code &ec) {
        return ListenError("Cannot listen on " + address + ": " + ec.message());
    };
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    // passive asks for addresses to bind to, and numeric_service takes the port as a number only.
    const auto results = resolver.resolve(
        host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
        // An empty result without an error is reported as host_not_found, so the message always
        // gives a reason.
        throw fail(ec ? ec : asio::error::host_not_found);
    }
    // Only the first resolved address is bound; a host that resolves to several addresses listens
    // on one of them.
    const tcp::endpoint endpoint = results.begin()->endpoint();
    // check closes the acceptor before throwing, so a failed listen leaves it closed, which is
    // what start tests on the metrics acceptor.
    const auto check = [&] {
        if (ec) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            throw fail(ec);
        }
    };
    acceptor.open(endpoint.protocol(), ec);
    check();
    // reuse_address lets a restart bind the port while earlier connections still sit in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    check();
    acceptor.bind(endpoint, ec);
    check();
    acceptor.listen(backlog, ec);
    check();
    // Read back so that port 0 yields the port the system picked.
    const tcp::endpoint bound = acceptor.local_endpoint(ec);
    check();
    return bound;
}

} // namespace

Server::~Server() = default;

tcp::endpoint Server::listen() {
    return listenOn(_io, _acceptor, _shared->options.listenHost, _shared->options.listenPort,
                    asio::socket_base::max_listen_connections);
}

std::optional<tcp::endpoint> Server::listenMetrics() {
    // An empty metricsHost means no metrics port: nothing is bound, and start spawns no loop for
    // it.
    if (_shared->options.metricsHost.empty()) {
        return std::nullopt;
    }
    return listenOn(_io, _metricsAcceptor, _shared->options.metricsHost,
                    _shared->options.metricsPort, asio::socket_base::max_listen_connections);
}

// Call after listen: on an acceptor that is not open the loop's condition fails at once and
// nothing is accepted.
void Server::start() {
    asio::co_spawn(_acceptor.get_executor(), acceptLoop(_shared, _acceptor, _io, false),
                   logException);
    if (_metricsAcceptor.is_open()) {
        asio::co_spawn(_metricsAcceptor.get_executor(),
                       acceptLoop(_shared, _metricsAcceptor, _io, true), logException);
    }
}

// The closes are posted to each acceptor's strand so they run there rather than alongside the
// accept loop. The handlers capture this, so the Server must outlive them.
void Server::stop() {
    asio::post(_acceptor.get_executor(), [this] {
        beast::error_code ignored;
        _acceptor.close(ignored);
    });
    asio::post(_metricsAcceptor.get_executor(), [this] {
        beast::error_code ignored;
        _metricsAcceptor.close(ignored);
    });
}

bool Server::usesTls() const {
    return _shared->tls.has_value();
}

} // namespace dovrel::relay
