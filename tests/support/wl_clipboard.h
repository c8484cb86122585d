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

/// What another program pastes in the given type; empty when the clipboard has none.
/// The event loop keeps running meanwhile, so that a clipboard of this process can
/// serve the request.
inline QByteArray wlPaste(const QString &type) {
    QProcess process;
    process.start(QStringLiteral("wl-paste"),
                  {QStringLiteral("--no-newline"), QStringLiteral("--type"), type});
    const QDeadlineTimer deadline(10000);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return process.exitCode() == 0 ? process.readAllStandardOutput() : QByteArray();
}

/// The types the clipboard offers, as another program lists them.
inline QStringList wlPasteTypes() {
    QProcess process;
    process.start(QStringLiteral("wl-paste"), {QStringLiteral("--list-types")});
    const QDeadlineTimer deadline(10000);
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
}

} // namespace dovrel::test
