#pragma once

#include "core/state/preferences.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <memory>

namespace dovrel {

/// Where the name the person chose for this device is kept. Unset, the device goes by
/// its computer name.
inline const QString deviceNameKey = QStringLiteral("dovrel.deviceName");

/// The computer name the system reports (on Linux the "pretty" host name the desktop's
/// settings show), or the host name when there is none.
[[nodiscard]] QString computerName();

/// The name this device gives its clips: the one chosen for it, exactly as typed, or the
/// computer name when none was chosen. Read from the store on every call, so a name
/// changed by the application, the CLI or the daemon holds for the next clip of all.
[[nodiscard]] QString deviceName(Preferences &preferences);

/// Chooses this device's name: `name` without the blanks around it; an empty name
/// forgets the choice, so the computer name is used again. Gives the name now in force.
/// Throws ArgumentError for a name longer than cliplimits::device characters, which
/// other devices would refuse.
QString setDeviceName(Preferences &preferences, const QString &name);

/// deviceName for the senders, which take the name as a task.
[[nodiscard]] QCoro::Task<QString> resolveDeviceName(std::shared_ptr<Preferences> preferences);

namespace detail {
/// PRETTY_HOSTNAME from the text of /etc/machine-info; empty when it is not set.
[[nodiscard]] QString prettyHostnameFrom(const QByteArray &machineInfo);
/// The computer name from the machine-info file at path, the host name as fallback.
[[nodiscard]] QString deviceNameFrom(const QString &machineInfoPath);
} // namespace detail

} // namespace dovrel
