#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>

namespace dovrel {

/// The name this device gives its clips: the computer name the system reports (on
/// Linux the "pretty" host name the desktop's settings show), or the host name when
/// there is none.
[[nodiscard]] QCoro::Task<QString> resolveDeviceName();

namespace detail {
/// PRETTY_HOSTNAME from the text of /etc/machine-info; empty when it is not set.
[[nodiscard]] QString prettyHostnameFrom(const QByteArray &machineInfo);
/// The computer name from the machine-info file at path, the host name as fallback.
[[nodiscard]] QString deviceNameFrom(const QString &machineInfoPath);
} // namespace detail

} // namespace dovrel
