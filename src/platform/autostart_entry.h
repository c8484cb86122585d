#pragma once

#include <QString>

namespace dovrel {

/// The program's XDG autostart entry (~/.config/autostart/dovrel.desktop): present, the
/// desktop starts the program at login with --hidden, so it comes up in the tray.
/// The file itself is the setting: the desktop's own "startup applications" tool may
/// remove it or mark it hidden, and what it says is what is shown.
class AutostartEntry {
public:
    /// `path`: the entry's file; `program`: what the entry starts.
    AutostartEntry(QString path, QString program);

    /// $XDG_CONFIG_HOME/autostart/dovrel.desktop.
    [[nodiscard]] static QString defaultPath();

    /// Whether the desktop will start the program at login: the file is there and is
    /// not marked hidden or disabled.
    [[nodiscard]] bool isEnabled() const;
    /// Writes the entry (replacing the file whole, never half-written) or removes it.
    /// False when the file could not be written or removed.
    [[nodiscard]] bool setEnabled(bool enabled) const;

    [[nodiscard]] const QString &path() const { return _path; }
    /// The text of the entry written for `program`.
    [[nodiscard]] static QByteArray entryText(const QString &program);

private:
    QString _path;
    QString _program;
};

} // namespace dovrel
