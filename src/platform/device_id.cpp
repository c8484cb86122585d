#include "platform/device_id.h"

#include "core/crypto/primitives.h"

namespace dovrel {

QString makeDeviceId() {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    constexpr int base = 36;
    // 252 is the largest multiple of 36 below 256: bytes from 252 up are drawn again, so
    // every digit is equally likely.
    constexpr int accepted = 256 - 256 % base;
    QString id = QStringLiteral("dev-");
    while (id.size() < 10) {
        const QByteArray bytes = crypto::randomBytes(16);
        for (const char c : bytes) {
            const int value = static_cast<unsigned char>(c);
            if (value < accepted && id.size() < 10) {
                id.append(QLatin1Char(digits[value % base]));
            }
        }
    }
    return id;
}

QString deviceId(Preferences &preferences) {
    const std::optional<QString> stored = preferences.getString(deviceIdKey);
    if (stored && !stored->isEmpty()) {
        return *stored;
    }
    // Whichever program of the device stores first wins; the others take its id.
    return preferences.getOrInsertString(deviceIdKey, makeDeviceId());
}

} // namespace dovrel
