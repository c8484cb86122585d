#include "platform/device_name.h"

#include <QFile>
#include <QList>
#include <QSysInfo>

namespace dovrel {

namespace detail {

QString prettyHostnameFrom(const QByteArray &machineInfo) {
    // machine-info is an environment-style file: KEY=value, the value possibly quoted
    // with shell quoting.
    const QList<QByteArray> lines = machineInfo.split('\n');
    for (const QByteArray &rawLine : lines) {
        const QByteArray line = rawLine.trimmed();
        if (!line.startsWith("PRETTY_HOSTNAME=")) {
            continue;
        }
        const QByteArray value = line.mid(qsizetype(sizeof("PRETTY_HOSTNAME=") - 1));
        QByteArray name;
        char quote = 0;
        for (qsizetype i = 0; i < value.size(); ++i) {
            const char c = value[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                quote = 0;
            } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
                name.append(value[++i]);
            } else {
                name.append(c);
            }
        }
        return QString::fromUtf8(name).trimmed();
    }
    return {};
}

QString deviceNameFrom(const QString &machineInfoPath) {
    QFile file(machineInfoPath);
    if (file.open(QIODevice::ReadOnly)) {
        const QString pretty = prettyHostnameFrom(file.read(64 * 1024));
        if (!pretty.isEmpty()) {
            return pretty;
        }
    }
    return QSysInfo::machineHostName();
}

} // namespace detail

QCoro::Task<QString> resolveDeviceName() {
    co_return detail::deviceNameFrom(QStringLiteral("/etc/machine-info"));
}

} // namespace dovrel
