// Any text a relay can send the client: read into one typed message or refused with
// dovrel::Error, never anything else. Each clip read is written back out, as the client
// does when it caches or resends one.
#include "core/backend/relay_message.h"
#include "core/models/errors.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto document = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size)));
    if (!document.isObject()) {
        return 0;
    }
    try {
        // A small bound, so that the fuzzer also meets histories longer than it reads.
        const auto message =
            dovrel::relaymessage::read(document.object(), 4, [](dovrel::RemoteClip clip) {
                (void)clip.toMap();
                return clip;
            });
        if (const auto *history = std::get_if<dovrel::relaymessage::History>(&message)) {
            if (history->clips.size() > 4 || history->listed < history->clips.size()) {
                __builtin_trap();
            }
        }
    } catch (const dovrel::Error &) {
    }
    return 0;
}
