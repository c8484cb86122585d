#include "core/state/preferences.h"

namespace dovrel {

SettingsPreferences::SettingsPreferences()
    : _settings(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                            QStringLiteral("Dovrel"), QStringLiteral("Dovrel"))) {}

SettingsPreferences::SettingsPreferences(const QString &iniPath)
    : _settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

std::optional<QString> SettingsPreferences::getString(const QString &key) {
    // sync() reloads the file when another process changed it.
    _settings->sync();
    const QVariant value = _settings->value(key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value.toString();
}

void SettingsPreferences::setString(const QString &key, const QString &value) {
    _settings->setValue(key, value);
    _settings->sync();
}

void SettingsPreferences::remove(const QString &key) {
    _settings->remove(key);
    _settings->sync();
}

} // namespace dovrel
