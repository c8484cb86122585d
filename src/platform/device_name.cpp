/*
 * Works out the name this device puts on its clips. A name chosen in the preferences wins; without
 * one, the pretty host name from a machine-info file is used, and then the system host name.
 * setDeviceName checks a new choice, stores it or removes it, and then reads the result back
 * through deviceName, so the caller gets the name now in force.
 */
#include "platform/device_name.h"

#include "core/models/clip_records.h"
#include "core/models/errors.h"

#include <QFile>
#include <QList>
#include <QSysInfo>
#include <algorithm>

namespace dovrel {

namespace detail {

// Only the first PRETTY_HOSTNAME= line counts. For example, `PRETTY_HOSTNAME="My Laptop"` gives My
// Laptop, and a file without such a line gives an empty string.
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
        // `quote` holds the open quote character, and quotes are never copied. A backslash copies
        // the byte after it, except inside single quotes, where it stays literal: "a\"b" gives
        // a"b, and 'a\b' gives a\b. A lone backslash at the very end is kept as it is.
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
        // A value made only of blanks trims to empty, which makes deviceNameFrom fall back to the
        // host name.
        return QString::fromUtf8(name).trimmed();
    }
    return {};
}

QString deviceNameFrom(const QString &machineInfoPath) {
    QFile file(machineInfoPath);
    if (file.open(QIODevice::ReadOnly)) {
        // Only the first 64 KiB are read; a line past that point is not seen.
        const QString pretty = prettyHostnameFrom(file.read(64 * 1024));
        if (!pretty.isEmpty()) {
            return pretty;
        }
    }
    return QSysInfo::machineHostName();
}

} // namespace detail

QString computerName() {
    return detail::deviceNameFrom(QStringLiteral("/etc/machine-info"));
}

QString deviceName(Preferences &preferences) {
    // A stored name made only of blanks counts as no choice.
    const QString chosen = preferences.getString(deviceNameKey).value_or(QString()).trimmed();
    return chosen.isEmpty() ? computerName() : chosen;
}

QString setDeviceName(Preferences &preferences, const QString &name) {
    const QString chosen = name.trimmed();
    // The length is counted in QString units (UTF-16) after trimming.
    if (chosen.size() > cliplimits::device) {
        throw ArgumentError(
            QStringLiteral("A device name has at most %1 characters.").arg(cliplimits::device));
    }
    // A name is shown on one line wherever clips are listed, a terminal's too.
    const bool oneLine = std::none_of(chosen.cbegin(), chosen.cend(), [](QChar c) {
        // Tabs, newlines and every other control character fail this check, as do the Unicode line
        // and paragraph separators.
        return c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
               c == QChar::ParagraphSeparator;
    });
    if (!oneLine) {
        throw ArgumentError(
            QStringLiteral("A device name is one line: no line breaks or control characters."));
    }
    // A name that is empty after trimming removes the key instead of storing an empty string, so
    // computerName is used again.
    if (chosen.isEmpty()) {
        preferences.remove(deviceNameKey);
    } else {
        preferences.setString(deviceNameKey, chosen);
    }
    return deviceName(preferences);
}

QCoro::Task<QString> resolveDeviceName(std::shared_ptr<Preferences> preferences) {
    co_return deviceName(*preferences);
}

} // namespace dovrel
