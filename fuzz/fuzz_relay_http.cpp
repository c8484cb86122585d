// Any bytes a peer can send before a WebSocket upgrade: parsed as the relay parses a
// request, and the target it names mapped to a file as the relay would serve it.
#include "relay/static_files.h"

#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace {

const dovrel::relay::StaticFiles &files() {
    static const dovrel::relay::StaticFiles served = [] {
        const auto root = std::filesystem::temp_directory_path() / "dovrel-fuzz-public";
        std::filesystem::create_directories(root / "downloads");
        std::ofstream(root / "version.json") << "{}";
        std::ofstream(root / "downloads" / "dovrel.deb") << "x";
        return dovrel::relay::StaticFiles(root);
    }();
    return served;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    namespace http = boost::beast::http;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done()) {
        return 0;
    }
    const auto &request = parser.get();
    const std::string_view target(request.target().data(), request.target().size());
    if (const auto file = files().resolve(target)) {
        (void)dovrel::relay::StaticFiles::contentType(*file);
    }
    return 0;
}
