#pragma once

// xclip as another program of the X11 session pasting the clipboard.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTest>

namespace dovrel::test {

/// What another program pastes as this target; nothing when xclip does not finish in
/// 10 s. The event loop keeps running meanwhile: this process may own the clipboard and
/// have to answer xclip's request.
inline QByteArray xclipOut(const QString &target) {
    QProcess process;
    process.start(QStringLiteral("xclip"),
                  {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                   target, QStringLiteral("-o")});
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 10'000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return process.readAllStandardOutput();
}

} // namespace dovrel::test
