#pragma once

#include "relay/server_state.h"
#include "relay/static_files.h"

#include <algorithm>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <string>
#include <string_view>

namespace dovrel::relay {

// Plain HTTP: /healthz, /metrics, the web client and the public files.

constexpr auto httpTimeout = std::chrono::seconds(30);

template <typename Stream>
awaitable<bool> sendText(Stream &stream, const http::request<http::empty_body> &request,
                         http::status status, std::string body, std::string_view contentType,
                         const HeaderList &extra = {}) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, contentType);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : extra) {
        response.set(name, value);
    }
    response.keep_alive(request.keep_alive());
    response.content_length(body.size());
    if (request.method() != http::verb::head) {
        response.body() = std::move(body);
    }
    beast::get_lowest_layer(stream).expires_after(httpTimeout);
    http::response_serializer<http::string_body> serializer{response};
    if (request.method() == http::verb::head) {
        const auto [ec, n] = co_await http::async_write_header(stream, serializer, asTuple);
        co_return !ec;
    }
    const auto [ec, n] = co_await http::async_write(stream, serializer, asTuple);
    co_return !ec;
}

template <typename Stream>
awaitable<bool> sendFile(Stream &stream, const http::request<http::empty_body> &request,
                         const std::filesystem::path &path, std::string_view contentType,
                         const HeaderList &extra = {}) {
    http::file_body::value_type file;
    beast::error_code ec;
    file.open(path.c_str(), beast::file_mode::scan, ec);
    if (ec) {
        co_return co_await sendText(stream, request, http::status::not_found, "not found\n",
                                    "text/plain; charset=utf-8");
    }
    http::response<http::file_body> response{std::piecewise_construct,
                                             std::make_tuple(std::move(file)),
                                             std::make_tuple(http::status::ok, request.version())};
    response.set(http::field::content_type, contentType);
    response.set("X-Content-Type-Options", "nosniff");
    for (const auto &[name, value] : extra) {
        response.set(name, value);
    }
    if (path.filename() == "version.json") {
        response.set(http::field::cache_control, "no-cache");
    }
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    http::response_serializer<http::file_body> serializer{response};
    if (request.method() == http::verb::head) {
        beast::get_lowest_layer(stream).expires_after(httpTimeout);
        const auto [headerError, n] =
            co_await http::async_write_header(stream, serializer, asTuple);
        co_return !headerError;
    }
    // Streamed piece by piece; the timeout applies to each piece, not to the whole
    // download, so a large file on a slow link is not cut off.
    while (!serializer.is_done()) {
        beast::get_lowest_layer(stream).expires_after(httpTimeout);
        const auto [writeError, n] = co_await http::async_write_some(stream, serializer, asTuple);
        if (writeError) {
            co_return false;
        }
    }
    co_return true;
}

template <typename Stream>
awaitable<bool> respond(ServerState &shared, Stream &stream,
                        const http::request<http::empty_body> &request, bool metricsPort) {
    shared.metrics.httpRequests.fetch_add(1, std::memory_order_relaxed);
    constexpr std::string_view plain = "text/plain; charset=utf-8";
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        co_return co_await sendText(stream, request, http::status::method_not_allowed,
                                    "method not allowed\n", plain);
    }
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path == "/healthz") {
        if (!shared.hub.storeAvailable()) {
            co_return co_await sendText(stream, request, http::status::service_unavailable,
                                        "store unreachable\n", plain);
        }
        co_return co_await sendText(stream, request, http::status::ok, "ok\n", plain);
    }
    if (path == "/metrics") {
        beast::error_code ec;
        const auto peer = tcpSocket(stream).remote_endpoint(ec);
        // Counters tell an outsider how busy the relay is and how it drops peers: only
        // the machine itself, or whoever reaches --metrics-listen, may read them.
        if (!metricsPort && (ec || !peer.address().is_loopback())) {
            co_return co_await sendText(stream, request, http::status::not_found, "not found\n",
                                        plain);
        }
        co_return co_await sendText(stream, request, http::status::ok, shared.metrics.render(),
                                    "text/plain; version=0.0.4; charset=utf-8");
    }
    if (shared.webApp && !metricsPort) {
        if (path == "/app") {
            // Built apart: GCC 12 cannot copy string literals into a coroutine frame here.
            HeaderList location;
            location.emplace_back(std::string("Location"), std::string("/app/"));
            co_return co_await sendText(stream, request, http::status::permanent_redirect,
                                        "/app/\n", plain, location);
        }
        if (const auto file = shared.webApp->resolve(target)) {
            const auto host = request[http::field::host];
            co_return co_await sendFile(stream, request, *file, WebApp::contentType(*file),
                                        WebApp::headers(*file, {host.data(), host.size()}));
        }
    }
    if (shared.files && !metricsPort) {
        if (const auto file = shared.files->resolve(target)) {
            co_return co_await sendFile(stream, request, *file, StaticFiles::contentType(*file));
        }
    }
    co_return co_await sendText(stream, request, http::status::not_found, "not found\n", plain);
}

/// Native clients send no Origin; a browser always does, and a page of any site can
/// open a WebSocket to a relay it can reach (one on the user's own machine included).
/// Only the relay's own pages (the web client it serves) and the operator's list may.
/// Its own pages are recognised by host and port alone: behind a proxy that ends TLS
/// they come as https:// to a relay that itself speaks plain http.
inline bool originAllowed(const ServerState &shared,
                          const http::request<http::empty_body> &request) {
    const auto origin = request.find(http::field::origin);
    if (origin == request.end()) {
        return true;
    }
    const std::string_view value(origin->value().data(), origin->value().size());
    if (std::find(shared.options.allowedOrigins.begin(), shared.options.allowedOrigins.end(),
                  value) != shared.options.allowedOrigins.end()) {
        return true;
    }
    std::string_view host = value;
    if (host.starts_with("https://")) {
        host.remove_prefix(8);
    } else if (host.starts_with("http://")) {
        host.remove_prefix(7);
    } else {
        return false;
    }
    const auto ownHost = request[http::field::host];
    return !host.empty() && host == std::string_view(ownHost.data(), ownHost.size());
}
} // namespace dovrel::relay
