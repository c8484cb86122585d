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

} // namespace

StaticFiles::StaticFiles(const fs::path &root)
    : _root(fs::canonical(root)) {
    if (!fs::is_directory(_root)) {
        throw std::runtime_error("not a directory: " + root.string());
    }
}

std::optional<fs::path> StaticFiles::resolve(std::string_view target) const {
    target = target.substr(0, target.find_first_of("?#"));
    if (target != "/version.json" && !target.starts_with("/downloads/")) {
        return std::nullopt;
    }
    const auto decoded = percentDecode(target.substr(1));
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
    const fs::path file = fs::canonical(_root / relative, ec);
    // A symbolic link that leads out of the directory is refused like "..".
    if (ec || !isWithin(_root, file) || !fs::is_regular_file(file, ec) || ec) {
        return std::nullopt;
    }
    return file;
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

} // namespace dovrel::relay
