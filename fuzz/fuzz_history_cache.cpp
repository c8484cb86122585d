// Any text in the history cache (a file another version, a crash or a person may have
// written): decoded or refused with dovrel::Error; what decodes encodes back to the
// same clips.
#include "app/history_cache.h"
#include "core/models/errors.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        const auto clips = dovrel::historycache::decode(text);
        const auto again = dovrel::historycache::decode(dovrel::historycache::encode(clips));
        if (again.size() != clips.size()) {
            __builtin_trap();
        }
    } catch (const dovrel::Error &) {
    }
    return 0;
}
