#pragma once

#include "core/state/preferences.h"
#include "core/state/sync_mode.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QtQmlIntegration/qqmlintegration.h>
#include <memory>

namespace dovrel {

/// This device's sync mode as the window and the tray show and change it: the Settings
/// "Syncing" choice, the tray's "Pause syncing" / "Resume syncing", the header's status
/// and the tray icon's tooltip. The mode itself lives in the preferences store, where the
/// sync engine reads it at every decision and `dovrel-cli pause`, `resume` and `mode`
/// write it.
///
/// A change the CLI makes while the program runs is followed at once: the settings file
/// and its folder are watched (the file is replaced by a rename when another process
/// writes it, so the folder is what reports that), and the mode is read again on every
/// report.
class SyncModeSetting : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the program's composition or a test")
    Q_PROPERTY(Mode mode READ mode WRITE set NOTIFY changed)
    Q_PROPERTY(bool paused READ paused NOTIFY changed)
    /// What the header says while connected: "Synced", "Paused", "Only sending" or
    /// "Only receiving".
    Q_PROPERTY(QString status READ status NOTIFY changed)
    /// The tray menu's entry: "Pause syncing", or "Resume syncing" while paused.
    Q_PROPERTY(QString pauseEntry READ pauseEntry NOTIFY changed)
    /// The tray icon's tooltip.
    Q_PROPERTY(QString toolTip READ toolTip NOTIFY changed)
    /// A line under the choices saying what the chosen mode does.
    Q_PROPERTY(QString description READ description NOTIFY changed)

public:
    /// The modes in the order the settings list them.
    enum Mode {
        SendReceive = int(SyncMode::SendReceive),
        Send = int(SyncMode::Send),
        Receive = int(SyncMode::Receive),
        Paused = int(SyncMode::Paused),
    };
    Q_ENUM(Mode)

    static inline const QString pauseText = QStringLiteral("Pause syncing");
    static inline const QString resumeText = QStringLiteral("Resume syncing");

    /// `watchedFile` is the preferences store's file, watched for other processes'
    /// changes; with an empty name nothing is watched and refresh() re-reads by hand.
    explicit SyncModeSetting(std::shared_ptr<Preferences> preferences,
                             QString watchedFile = QString(), QObject *parent = nullptr);

    Mode mode() const { return _mode; }
    bool paused() const { return _mode == Paused; }
    QString status() const;
    QString pauseEntry() const { return paused() ? resumeText : pauseText; }
    QString toolTip() const;
    QString description() const;

    /// Stores the mode; the sync engine follows from its next decision.
    Q_INVOKABLE void set(dovrel::SyncModeSetting::Mode mode);
    /// The tray entry: pauses, or, while paused, syncs both ways again (as `dovrel-cli
    /// resume` does).
    Q_INVOKABLE void togglePause();
    /// Reads the stored mode again.
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void changed();

private:
    void _watch();

    std::shared_ptr<Preferences> _preferences;
    QString _watchedFile;
    QFileSystemWatcher _watcher;
    /// Reports come in bursts (a temporary file made, written, renamed): one read after
    /// the burst sees the file whole.
    QTimer _settle;
    Mode _mode = SendReceive;
};

} // namespace dovrel
