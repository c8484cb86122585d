// Any JSON object a relay can send as a clip: read into a RemoteClip or refused with
// dovrel::Error, never anything else.
#include "core/models/clip_records.h"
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
        const auto clip =
            dovrel::RemoteClip::fromMap(document.object(), dovrel::Timestamp::fromMicros(1));
        (void)clip.toMap();
    } catch (const dovrel::Error &) {
    }
    return 0;
}
