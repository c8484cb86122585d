#pragma once

// Collects what the program writes to the diagnostic log while it lives, so a test can
// check that a refusal was explained (and that nothing secret was said).

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace dovrel::test {

class LogCapture {
public:
    LogCapture() {
        sink() = &lines;
        _previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &,
                                              const QString &text) { sink()->append(text); });
    }
    ~LogCapture() {
        qInstallMessageHandler(_previous);
        sink() = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    /// The lines that start a failed in-app update.
    QStringList failures() const { return lines.filter(QStringLiteral("In-app update failed: ")); }

    QStringList lines;

private:
    static QStringList *&sink() {
        static QStringList *current = nullptr;
        return current;
    }
    QtMessageHandler _previous;
};

} // namespace dovrel::test
