#pragma once

// wl-copy and wl-paste as the other programs of a Wayland session (run the test through
// scripts/wayland-session.sh). They reach the clipboard through the data-control
// protocol, so they need no window and no focus.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <memory>
#include <optional>

namespace dovrel::test {

/// Another program copies data: wl-copy stays in the foreground as the clipboard's owner
/// until someone else takes the clipboard, then ends. The process belongs to parent.
inline QProcess *wlCopy(const QByteArray &data, const QString &type, QObject *parent) {
    auto *process = new QProcess(parent);
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->start(QStringLiteral("wl-copy"),
                   {QStringLiteral("--foreground"), QStringLiteral("--type"), type});
    process->waitForStarted();
    process->write(data);
    process->closeWriteChannel();
    return process;
}

/// Runs wl-paste with these arguments and returns what it printed; nothing when it
/// failed or did not finish in 10 s. The event loop keeps running meanwhile, so that a
/// clipboard of this process can serve the request.
inline std::optional<QByteArray> runWlPaste(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("wl-paste"), arguments);
    const QDeadlineTimer deadline(10000);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

/// What another program pastes in the given type; empty when the clipboard has none.
inline QByteArray wlPaste(const QString &type) {
    return runWlPaste({QStringLiteral("--no-newline"), QStringLiteral("--type"), type})
        .value_or(QByteArray());
}

/// The types the clipboard offers, as another program lists them.
inline QStringList wlPasteTypes() {
    return QString::fromUtf8(runWlPaste({QStringLiteral("--list-types")}).value_or(QByteArray()))
        .split(u'\n', Qt::SkipEmptyParts);
}

} // namespace dovrel::test
