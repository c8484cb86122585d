#include "platform/foreground_service.h"

namespace dovrel {

ForegroundServiceManager &ForegroundServiceManager::instance() {
    // Never destroyed: QML bindings and late signal handlers may still read it while
    // the program's statics are torn down.
    static auto *manager = new ForegroundServiceManager;
    return *manager;
}

void ForegroundServiceManager::setBackgroundSyncAlive(bool alive) {
    if (alive == _backgroundSyncAlive) {
        return;
    }
    _backgroundSyncAlive = alive;
    Q_EMIT backgroundSyncAliveChanged();
}

} // namespace dovrel
