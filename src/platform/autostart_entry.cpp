#include "platform/autostart_entry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace dovrel {

namespace {

/// The program as an argument of Exec: quoted, with the characters the desktop entry
/// format reserves inside quotes escaped, whenever it holds more than plain characters.
QString quotedProgram(const QString &program) {
    static const QString plain =
        QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+");
    bool needsQuotes = program.isEmpty();
    for (const QChar c : program) {
        if (!plain.contains(c)) {
            needsQuotes = true;
            break;
        }
    }
    if (!needsQuotes) {
        return program;
    }
    QString quoted;
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            quoted += u'\\';
        }
        quoted += c;
    }
    // Inside a desktop entry's string value a backslash is itself escaped once more.
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    return u'"' + quoted + u'"';
}

} // namespace

AutostartEntry::AutostartEntry(QString path, QString program)
    : _path(std::move(path))
    , _program(std::move(program)) {}

QString AutostartEntry::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/dovrel.desktop");
}

QByteArray AutostartEntry::entryText(const QString &program) {
    // The program is reduced to the characters the format allows (no line breaks), so the
    // entry can never carry a second line of its own making.
    QString exec = quotedProgram(program);
    exec.remove(u'\n');
    exec.remove(u'\r');
    // A lone % would start a field code.
    exec.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return QByteArrayLiteral("[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Dovrel\n"
                             "Comment=Clipboard sync in the notification area\n"
                             "Icon=dovrel\n"
                             "Exec=") +
           exec.toUtf8() +
           QByteArrayLiteral(" --hidden\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n");
}

bool AutostartEntry::isEnabled() const {
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) {
            continue;
        }
        const qsizetype eq = line.indexOf('=');
        if (eq < 0) {
            continue;
        }
        const QByteArray key = line.left(eq).trimmed();
        const QByteArray value = line.mid(eq + 1).trimmed();
        // What desktops' startup tools write to turn an entry off without removing it.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    return true;
}

bool AutostartEntry::setEnabled(bool enabled) const {
    if (!enabled) {
        return !QFileInfo::exists(_path) || QFile::remove(_path);
    }
    if (!QDir().mkpath(QFileInfo(_path).absolutePath())) {
        return false;
    }
    QSaveFile file(_path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(entryText(_program));
    return file.commit();
}

} // namespace dovrel
