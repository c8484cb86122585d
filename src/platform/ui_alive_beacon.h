#pragma once

#include <QLocalSocket>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>

namespace dovrel {

class ForegroundServiceManager;

/// The interface's side of the alive handshake with the background sync service: while
/// the application runs it tells a listening `dovrel-cli daemon` "dovrel.ui-alive" every
/// 5 s, so that the daemon leaves the clipboard to the application. It also keeps
/// backgroundSyncAlive: false only while a daemon that was seen is gone, true otherwise.
class UiAliveBeacon : public QObject {
    Q_OBJECT
public:
    struct Options {
        /// Empty: defaultServerName().
        QString serverName;
        std::chrono::milliseconds interval = std::chrono::seconds(5);
        /// Null: the process's manager.
        ForegroundServiceManager *manager = nullptr;
    };

    static inline const QByteArray message = QByteArrayLiteral("dovrel.ui-alive\n");

    explicit UiAliveBeacon(QObject *parent = nullptr);
    explicit UiAliveBeacon(Options options, QObject *parent = nullptr);

    /// The local socket the daemon listens on: in the user's private runtime directory,
    /// so only this user's programs can reach it.
    [[nodiscard]] static QString defaultServerName();

    /// Tells the daemon now, and then at every interval.
    void start();
    /// One beat: connects if needed, and says the interface is alive.
    void tick();

private:
    void _setAlive(bool alive);

    Options _options;
    QLocalSocket _socket;
    QTimer _timer;
    bool _seenDaemon = false;
};

} // namespace dovrel
