#include "core/state/preferences.h"

namespace dovrel {

SettingsPreferences::SettingsPreferences()
    : _settings(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                            QStringLiteral("Dovrel"), QStringLiteral("Dovrel"))) {}

SettingsPreferences::SettingsPreferences(const QString &iniPath)
    : _settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

SettingsPreferences::~SettingsPreferences() {
    flush();
}

std::optional<QString> SettingsPreferences::getString(const QString &key) {
    // sync() reloads the file when another process changed it. With a write of ours
    // waiting it would also write the file here, on the caller's path; the file is
    // read again once that write is done.
    if (!_flushPending) {
        _settings->sync();
    }
    const QVariant value = _settings->value(key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value.toString();
}

void SettingsPreferences::setString(const QString &key, const QString &value) {
    _settings->setValue(key, value);
    _scheduleFlush();
}

void SettingsPreferences::remove(const QString &key) {
    _settings->remove(key);
    _scheduleFlush();
}

void SettingsPreferences::flush() {
    _flushPending = false;
    _settings->sync();
}

void SettingsPreferences::_scheduleFlush() {
    if (_flushPending) {
        return;
    }
    _flushPending = true;
    QMetaObject::invokeMethod(
        _flusher.get(),
        [this] {
            if (_flushPending) {
                flush();
            }
        },
        Qt::QueuedConnection);
}

} // namespace dovrel
