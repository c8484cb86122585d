#include "relay/static_files.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace dovrel::relay {

namespace fs = std::filesystem;

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return std::nullopt;
        }
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

bool isWithin(const fs::path &root, const fs::path &candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (c == candidate.end() || *r != *c) {
            return false;
        }
    }
    return true;
}

/// The regular file that a percent-encoded relative path names inside `root`, or nothing.
std::optional<fs::path> resolveUnder(const fs::path &root, std::string_view encoded) {
    const auto decoded = percentDecode(encoded);
    if (!decoded) {
        return std::nullopt;
    }
    // Every segment must be a plain name: no empty, "." or ".." segment, no
    // backslash or NUL that another layer could read differently.
    std::string_view rest = *decoded;
    fs::path relative;
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) {
            return std::nullopt;
        }
        relative /= std::string(segment);
        if (slash == std::string_view::npos) {
            break;
        }
        rest = rest.substr(slash + 1);
    }
    std::error_code ec;
    const fs::path file = fs::canonical(root / relative, ec);
    // A symbolic link that leads out of the directory is refused like "..".
    if (ec || !isWithin(root, file) || !fs::is_regular_file(file, ec) || ec) {
        return std::nullopt;
    }
    return file;
}

bool isPlainHost(std::string_view host) {
    return !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    });
}

} // namespace

StaticFiles::StaticFiles(const fs::path &root)
    : _root(fs::canonical(root)) {
    if (!fs::is_directory(_root)) {
        throw std::runtime_error("not a directory: " + root.string());
    }
}

std::optional<fs::path> StaticFiles::resolve(std::string_view target) const {
    target = target.substr(0, target.find_first_of("?#"));
    // The manifest's signature sits beside it; the packages' beside them in /downloads/.
    if (target != "/version.json" && target != "/version.json.minisig" &&
        !target.starts_with("/downloads/")) {
        return std::nullopt;
    }
    return resolveUnder(_root, target.substr(1));
}

std::string_view StaticFiles::contentType(const fs::path &file) {
    const std::string ext = file.extension().string();
    if (ext == ".json") {
        return "application/json";
    }
    if (ext == ".txt") {
        return "text/plain; charset=utf-8";
    }
    return "application/octet-stream";
}

WebApp::WebApp(const fs::path &root)
    : _root(fs::canonical(root)) {
    if (!fs::is_regular_file(_root / "index.html")) {
        throw std::runtime_error("no index.html in " + root.string());
    }
}

std::optional<fs::path> WebApp::resolve(std::string_view target) const {
    target = target.substr(0, target.find_first_of("?#"));
    if (!target.starts_with("/app/")) {
        return std::nullopt;
    }
    if (target == "/app/") {
        return resolveUnder(_root, "index.html");
    }
    return resolveUnder(_root, target.substr(5));
}

HeaderList WebApp::headers(const fs::path &file, std::string_view host) {
    // 'self' covers ws: and wss: of the same host in current browsers; the explicit
    // sources are for those that still read it as http(s) only.
    std::string connect = "'self'";
    if (isPlainHost(host)) {
        connect += " ws://" + std::string(host) + " wss://" + std::string(host);
    }
    HeaderList headers{
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
         "font-src 'self'; connect-src " +
             connect +
             "; manifest-src 'self'; worker-src 'self'; base-uri 'none'; form-action 'self'; "
             "frame-ancestors 'none'; require-trusted-types-for 'script'; "
             // dovrel-preview: the sandboxed frame that shows a formatted text's HTML.
             "trusted-types dovrel-sw dovrel-preview"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Permissions-Policy", "camera=(self), clipboard-read=(self), clipboard-write=(self), "
                               "geolocation=(), microphone=(), payment=(), usb=()"},
    };
    // Hashed names never change content; everything else must be checked every time so
    // that a new build reaches the page at once.
    const bool hashed = file.parent_path().filename() == "assets";
    headers.emplace_back("Cache-Control",
                         hashed ? "public, max-age=31536000, immutable" : "no-cache");
    return headers;
}

std::string_view WebApp::contentType(const fs::path &file) {
    // The signed list of the page's files and its signature: text a person may read in
    // the browser and check by hand with sha256sum and minisign.
    if (file.filename() == "SHA256SUMS") {
        return "text/plain; charset=utf-8";
    }
    const std::string ext = file.extension().string();
    if (ext == ".minisig") {
        return "text/plain; charset=utf-8";
    }
    if (ext == ".html") {
        return "text/html; charset=utf-8";
    }
    if (ext == ".js" || ext == ".mjs") {
        return "text/javascript; charset=utf-8";
    }
    if (ext == ".css") {
        return "text/css; charset=utf-8";
    }
    if (ext == ".webmanifest") {
        return "application/manifest+json";
    }
    if (ext == ".svg") {
        return "image/svg+xml";
    }
    if (ext == ".png") {
        return "image/png";
    }
    if (ext == ".woff2") {
        return "font/woff2";
    }
    if (ext == ".ttf") {
        return "font/ttf";
    }
    if (ext == ".json") {
        return "application/json";
    }
    if (ext == ".txt") {
        return "text/plain; charset=utf-8";
    }
    return "application/octet-stream";
}

} // namespace dovrel::relay
