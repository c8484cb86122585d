#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

namespace dovrel {

/// One running application per user. The first program to start holds a lock in the
/// user's private runtime directory and listens on a local socket next to it; a later
/// start finds the lock held, asks the running program to come to the front, and ends.
/// A lock left by a program that crashed is taken over (the lock knows its process).
class SingleInstance : public QObject {
    Q_OBJECT
public:
    /// The running program is asked to show its window.
    static inline const QByteArray showMessage = QByteArrayLiteral("dovrel.show\n");

    /// `directory`: where the lock and the socket live; empty: the user's runtime
    /// directory. Must be private to the user.
    explicit SingleInstance(QString directory = {}, QObject *parent = nullptr);
    ~SingleInstance() override;

    /// Becomes the running program: takes the lock and listens. False when another
    /// program holds the lock.
    [[nodiscard]] bool claim();
    /// Asks the running program to show its window; true once it has the request.
    [[nodiscard]] bool activateRunning(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    [[nodiscard]] QString serverName() const;

Q_SIGNALS:
    /// Another start asked this program to show its window.
    void activationRequested();

private:
    void _onConnection();

    QString _directory;
    std::unique_ptr<QLockFile> _lock;
    QLocalServer _server;
};

} // namespace dovrel
