#pragma once

// xclip as another program of the X11 session pasting the clipboard.

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QTest>

namespace dovrel::test {

/// What another program pastes as this target; nothing when xclip does not finish in
/// 10 s. The event loop keeps running meanwhile: this process may own the clipboard and
/// have to answer xclip's request. On the session's display, or on the one given.
inline QByteArray xclipOut(const QString &target, const QString &display = QString()) {
    QProcess process;
    if (!display.isEmpty()) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display);
        process.setProcessEnvironment(environment);
    }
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

/// Another program about to copy a text: xclip, started and waiting for the text, so that
/// copies on several displays can be made within a moment of each other. Once it has the
/// text it owns the clipboard in the background until another program takes it.
class XclipCopy {
public:
    explicit XclipCopy(const QString &display = QString())
        : _process(new QProcess(QCoreApplication::instance())) {
        QObject::connect(_process, &QProcess::finished, _process, &QObject::deleteLater);
        if (!display.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("DISPLAY"), display);
            _process->setProcessEnvironment(environment);
        }
        _process->start(QStringLiteral("xclip"),
                        {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                         QStringLiteral("-t"), QStringLiteral("UTF8_STRING"),
                         QStringLiteral("-i")});
        _process->waitForStarted();
    }

    /// Copies: hands xclip its text.
    void copy(const QByteArray &text) {
        _process->write(text);
        _process->closeWriteChannel();
    }

private:
    QProcess *_process;
};

} // namespace dovrel::test
