#include "app/sync_mode_setting.h"

#include "core/models/errors.h"

#include <QDir>
#include <QFileInfo>

namespace dovrel {

namespace {

/// Long enough for another process's write (a temporary file, then a rename) to end;
/// short enough that the window follows the CLI at once to a person's eye.
constexpr int settleMs = 50;

} // namespace

SyncModeSetting::SyncModeSetting(std::shared_ptr<Preferences> preferences, QString watchedFile,
                                 QObject *parent)
    : QObject(parent)
    , _preferences(std::move(preferences))
    , _watchedFile(std::move(watchedFile)) {
    if (!_preferences) {
        throw ArgumentError(QStringLiteral("The sync mode needs the preferences store"));
    }
    _mode = Mode(syncmode::read(*_preferences));
    _settle.setSingleShot(true);
    _settle.setInterval(settleMs);
    connect(&_settle, &QTimer::timeout, this, [this] {
        _watch();
        refresh();
    });
    if (!_watchedFile.isEmpty()) {
        // The folder is made if it is missing (a store not written yet): without it
        // there would be nothing to watch for the file's arrival.
        QDir().mkpath(QFileInfo(_watchedFile).absolutePath());
        _watch();
        connect(&_watcher, &QFileSystemWatcher::directoryChanged, &_settle,
                qOverload<>(&QTimer::start));
        connect(&_watcher, &QFileSystemWatcher::fileChanged, &_settle, qOverload<>(&QTimer::start));
    }
}

void SyncModeSetting::_watch() {
    if (_watchedFile.isEmpty()) {
        return;
    }
    const QString folder = QFileInfo(_watchedFile).absolutePath();
    if (!_watcher.directories().contains(folder)) {
        _watcher.addPath(folder);
    }
    // A file replaced by a rename is no longer the one watched: watch the new one.
    if (QFileInfo::exists(_watchedFile) && !_watcher.files().contains(_watchedFile)) {
        _watcher.addPath(_watchedFile);
    }
}

QString SyncModeSetting::status() const {
    switch (_mode) {
    case SendReceive:
        return QStringLiteral("Synced");
    case Send:
        return QStringLiteral("Only sending");
    case Receive:
        return QStringLiteral("Only receiving");
    case Paused:
        return QStringLiteral("Paused");
    }
    return QString();
}

QString SyncModeSetting::toolTip() const {
    // The usual tooltip while both ways are open; otherwise what the header says.
    return _mode == SendReceive ? QStringLiteral("Dovrel — clipboard sync")
                                : QStringLiteral("Dovrel — ") + status();
}

QString SyncModeSetting::description() const {
    switch (_mode) {
    case SendReceive:
        return QStringLiteral("What you copy here goes to your other devices, and what you "
                              "copy there is put on this clipboard.");
    case Send:
        return QStringLiteral("What you copy here goes to your other devices; nothing from "
                              "them is put on this clipboard.");
    case Receive:
        return QStringLiteral("What you copy on your other devices is put on this clipboard; "
                              "nothing copied here is sent, not even later.");
    case Paused:
        return QStringLiteral("Nothing copied here is sent, not even later, and nothing from "
                              "your other devices is put on this clipboard. The history still "
                              "updates, and you can still copy from it.");
    }
    return QString();
}

void SyncModeSetting::set(Mode mode) {
    switch (mode) {
    case SendReceive:
    case Send:
    case Receive:
    case Paused:
        break;
    default:
        // A number from QML that names no mode is not stored as one.
        return;
    }
    syncmode::write(*_preferences, SyncMode(mode));
    if (mode != _mode) {
        _mode = mode;
        Q_EMIT changed();
    }
}

void SyncModeSetting::togglePause() {
    set(paused() ? SendReceive : Paused);
}

void SyncModeSetting::refresh() {
    const Mode stored = Mode(syncmode::read(*_preferences));
    if (stored != _mode) {
        _mode = stored;
        Q_EMIT changed();
    }
}

} // namespace dovrel
