// Any update manifest: read into an UpdateInfo or refused with dovrel::Error.
#include "core/models/errors.h"
#include "core/update/update_info.h"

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
    // Only dovrel::Error is caught; any other exception thrown by fromJson escapes to the fuzzer
    // and is reported as a finding. Documents that are not objects never get here.
    try {
        (void)dovrel::UpdateInfo::fromJson(document.object());
    } catch (const dovrel::Error &) {
    }
    return 0;
}
