#pragma once

#include <QObject>

namespace dovrel {

/// What the interface knows of the background sync service that keeps clips flowing
/// while the window is closed (on Linux, `dovrel-cli daemon`).
class ForegroundServiceManager : public QObject {
    Q_OBJECT
    /// Whether background sync is alive. True until a service that was seen has gone
    /// away; a program that never runs one leaves it true.
    Q_PROPERTY(bool backgroundSyncAlive READ backgroundSyncAlive NOTIFY backgroundSyncAliveChanged)

public:
    /// The one manager of the process, made on first use.
    static ForegroundServiceManager &instance();

    bool backgroundSyncAlive() const { return _backgroundSyncAlive; }
    void setBackgroundSyncAlive(bool alive);

Q_SIGNALS:
    void backgroundSyncAliveChanged();

private:
    ForegroundServiceManager() = default;

    bool _backgroundSyncAlive = true;
};

} // namespace dovrel
