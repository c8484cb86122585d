#include "core/state/preferences.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>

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
    // With a write of ours waiting, a key we did not write is read from the file as it
    // is now: another process may have changed it (the sync mode, set by the CLI while
    // this process had just recorded a clip), and reading is cheap where syncing is not.
    const QVariant value = _flushPending && !_pendingKeys.contains(key)
                               ? QSettings(_settings->fileName(), QSettings::IniFormat).value(key)
                               : _settings->value(key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    return value.toString();
}

void SettingsPreferences::setString(const QString &key, const QString &value) {
    _settings->setValue(key, value);
    _pendingKeys.insert(key);
    _scheduleFlush();
}

void SettingsPreferences::remove(const QString &key) {
    _settings->remove(key);
    _pendingKeys.insert(key);
    _scheduleFlush();
}

QString Preferences::getOrInsertString(const QString &key, const QString &value) {
    if (const std::optional<QString> stored = getString(key); stored && !stored->isEmpty()) {
        return *stored;
    }
    setString(key, value);
    return value;
}

QString SettingsPreferences::getOrInsertString(const QString &key, const QString &value) {
    // QSettings locks "<file>.lock" only while it syncs; this lock spans the read and the
    // write, so two processes starting at once cannot both find nothing and each store
    // its own value.
    const QString file = _settings->fileName();
    // On first use not even the directory exists yet; QSettings would make it at sync.
    QDir().mkpath(QFileInfo(file).absolutePath());
    QLockFile lock(file + QStringLiteral(".insert.lock"));
    // Not fatal when it cannot be had (an unwritable directory, a holder that hangs): the
    // store is read again after the write, which narrows the race to a few instructions.
    if (!lock.tryLock(5000)) {
        qWarning().noquote() << QStringLiteral("Preferences: could not lock %1; going on without")
                                    .arg(lock.error() == QLockFile::LockFailedError
                                             ? QStringLiteral("it in 5 s")
                                             : QStringLiteral("its directory"));
    }
    flush();
    if (const QVariant stored = _settings->value(key);
        stored.isValid() && !stored.toString().isEmpty()) {
        return stored.toString();
    }
    _settings->setValue(key, value);
    flush();
    return _settings->value(key).toString();
}

void SettingsPreferences::flush() {
    _flushPending = false;
    _pendingKeys.clear();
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
