// Any request target, mapped to a file of the public directory: the answer is a file
// inside it or nothing.
#include "relay/static_files.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace {

const std::filesystem::path &root() {
    static const std::filesystem::path path = [] {
        const auto dir = std::filesystem::temp_directory_path() / "dovrel-fuzz-static";
        std::filesystem::create_directories(dir / "downloads" / "beta");
        std::ofstream(dir / "version.json") << "{}";
        std::ofstream(dir / "downloads" / "beta" / "dovrel.AppImage") << "x";
        std::ofstream(dir / "secret") << "not served";
        return std::filesystem::canonical(dir);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const dovrel::relay::StaticFiles files(root());
    const std::string_view target(reinterpret_cast<const char *>(data), size);
    if (const auto file = files.resolve(target)) {
        const auto canonical = std::filesystem::canonical(*file);
        const auto relative = canonical.lexically_relative(root());
        if (relative.empty() || *relative.begin() == ".." || relative == "secret") {
            __builtin_trap(); // served from outside what is published
        }
    }
    return 0;
}
