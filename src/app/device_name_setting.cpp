/*
 * Presents the device name stored in the preferences store to the settings page. The computer name
 * is read once at construction. set compares the trimmed stored name before and after writing, so
 * changed fires only on a real change, and a rejected name is reported through refused.
 */
#include "app/device_name_setting.h"

#include "core/models/clip_records.h"
#include "core/models/errors.h"
#include "platform/device_name.h"

namespace dovrel {

DeviceNameSetting::DeviceNameSetting(std::shared_ptr<Preferences> preferences, QObject *parent)
    : QObject(parent)
    , _preferences(std::move(preferences))
    , _computerName(dovrel::computerName()) {
    // A missing store is rejected at once, so the other methods can dereference it freely.
    if (!_preferences) {
        throw ArgumentError(QStringLiteral("The device name needs the preferences store"));
    }
}

QString DeviceNameSetting::chosen() const {
    // An absent key reads as empty, the same as no chosen name.
    return _preferences->getString(deviceNameKey).value_or(QString()).trimmed();
}

QString DeviceNameSetting::name() const {
    return deviceName(*_preferences);
}

int DeviceNameSetting::maximumLength() {
    return int(cliplimits::device);
}

void DeviceNameSetting::set(const QString &name) {
    const QString before = chosen();
    try {
        setDeviceName(*_preferences, name);
    } catch (const ArgumentError &error) {
        Q_EMIT refused(error.message());
        return;
    }
    // Typing "  Desk " while "Desk" is stored leaves chosen unchanged, so no signal fires.
    if (chosen() != before) {
        Q_EMIT changed();
    }
}

} // namespace dovrel
