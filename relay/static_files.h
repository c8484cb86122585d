#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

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

} // namespace dovrel::relay
