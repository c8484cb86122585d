#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrel::relay {

/// The files served next to the relay: /version.json and everything under /downloads/
/// of one directory, never a listing and never anything outside it.
class StaticFiles {
public:
    /// `root` must exist; it is resolved once, with its symbolic links.
    explicit StaticFiles(const std::filesystem::path &root);

    /// The regular file a request target names, or nothing (unknown, a directory,
    /// a malformed or escaping path).
    [[nodiscard]] std::optional<std::filesystem::path> resolve(std::string_view target) const;

    [[nodiscard]] static std::string_view contentType(const std::filesystem::path &file);

private:
    std::filesystem::path _root;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// The web client under /app/. Whoever runs the relay serves the page that holds the
/// group key, so every answer carries headers that pin the page to its own files and
/// its own origin: no inline script, no third-party resource, no other server to talk to.
class WebApp {
public:
    /// `root` must exist and hold index.html; it is resolved once, with its symbolic links.
    explicit WebApp(const std::filesystem::path &root);

    /// The file an /app/ target names ("/app/" is index.html), or nothing.
    [[nodiscard]] std::optional<std::filesystem::path> resolve(std::string_view target) const;

    /// The headers of one served file. `host` is the request's Host, echoed into the
    /// policy only when it is a plain host name or address with an optional port.
    [[nodiscard]] static HeaderList headers(const std::filesystem::path &file,
                                            std::string_view host);

    [[nodiscard]] static std::string_view contentType(const std::filesystem::path &file);

private:
    std::filesystem::path _root;
};

} // namespace dovrel::relay
