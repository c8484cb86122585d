// Any frame a peer can send after its join: parsed, and a clip encoded as it would be
// stored. The tail scan for the hash of an oversized clip reads the same bytes.
#include "relay/protocol.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char *>(data), size);
    const auto message = dovrel::relay::parseClientMessage(frame);
    if (const auto *clip = std::get_if<dovrel::relay::ClipMessage>(&message)) {
        const auto stored = dovrel::relay::encodeStoredClip(*clip, 1);
        // What the relay stores must read back as the same clip.
        const auto again =
            dovrel::relay::parseClientMessage(R"({"type":"clip","clip":)" + stored + "}");
        const auto *reread = std::get_if<dovrel::relay::ClipMessage>(&again);
        if (!reread || reread->fields != clip->fields) {
            __builtin_trap();
        }
    }
    (void)dovrel::relay::hashFromTail(frame);
    return 0;
}
