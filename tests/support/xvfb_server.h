#pragma once

// An X display of a test's own: a private Xvfb server, so that one test can play several
// devices, each with a clipboard of its own.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTest>

namespace dovrel::test {

class XvfbServer {
public:
    XvfbServer() = default;
    ~XvfbServer() { stop(); }
    XvfbServer(const XvfbServer &) = delete;
    XvfbServer &operator=(const XvfbServer &) = delete;

    /// Starts the server on a free display number; false when it does not come up in 10 s.
    [[nodiscard]] bool start() {
        // -displayfd picks a free number and writes it once the server accepts clients.
        _process.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                                QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                                QStringLiteral("-screen"), QStringLiteral("0"),
                                                QStringLiteral("640x480x24")});
        if (!_process.waitForStarted(5000)) {
            return false;
        }
        QByteArray out;
        const bool up = QTest::qWaitFor(
            [&] {
                out += _process.readAllStandardOutput();
                return out.contains('\n') || _process.state() == QProcess::NotRunning;
            },
            10'000);
        if (!up || _process.state() == QProcess::NotRunning) {
            return false;
        }
        _display = u':' + QString::fromLatin1(out.trimmed());
        return true;
    }

    void stop() {
        if (_process.state() != QProcess::NotRunning) {
            _process.terminate();
            if (!_process.waitForFinished(5000)) {
                _process.kill();
                _process.waitForFinished();
            }
        }
    }

    /// The value for DISPLAY, ":N".
    [[nodiscard]] const QString &display() const { return _display; }

private:
    QProcess _process;
    QString _display;
};

} // namespace dovrel::test
