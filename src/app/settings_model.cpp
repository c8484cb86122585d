/*
 * Backs the settings page with the version text and a manual update check. Each check runs as its
 * own coroutine and is not awaited by the caller. When the check ends, its result becomes a notice
 * or an update-sheet signal, but only if the model still exists and the page is shown.
 */
#include "app/settings_model.h"

#include "dovrel/config.h"

namespace dovrel {

SettingsModel::SettingsModel(QObject *parent)
    : QObject(parent) {}

void SettingsModel::setUpdateController(UpdateController *controller) {
    if (controller == _updateController) {
        return;
    }
    _updateController = controller;
    Q_EMIT updateControllerChanged();
}

QString SettingsModel::version() {
    return QString::fromUtf8(config::version);
}

void SettingsModel::checkForUpdates() {
    // The returned task is dropped, so the coroutine finishes on its own and a second call starts
    // a second check.
    _checkForUpdates(this, _updateController);
}

QCoro::Task<> SettingsModel::_checkForUpdates(SettingsModel *model,
                                              UpdateController *controllerOfPage) {
    // The page may be gone when the check ends: guards made inside the coroutine.
    const QPointer<SettingsModel> self(model);
    const QPointer<UpdateController> controller(controllerOfPage);
    if (!controller) {
        co_return;
    }
    QCoro::Task<CheckResult> check = controller->checkNow();
    const CheckResult result = co_await std::move(check);
    // Across the await the model may have been destroyed, and then the QPointer reads null.
    if (!self || !self->_shown) {
        co_return;
    }
    switch (result) {
    case CheckResult::failed:
        Q_EMIT self->notice(failedNotice);
        break;
    case CheckResult::upToDate:
        Q_EMIT self->notice(upToDateNotice);
        break;
    case CheckResult::updateAvailable:
        // The controller is tested again because it may also have gone during the await.
        if (controller && controller->availableInfo()) {
            Q_EMIT self->showUpdateSheet(controller->available());
        }
        break;
    }
}

} // namespace dovrel
