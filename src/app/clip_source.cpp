/*
 * Adapts a ClipController to the ClipSource interface that QML reads. setController moves the
 * relayed signals and the progress model to the new controller, then emits every change signal so
 * bindings read the values again. Each getter and request checks the guarded pointer. Without a
 * controller they fall back to an empty list, false, zero, or a task that completes at once.
 */
#include "app/clip_source.h"

#include "app/clip_controller.h"

namespace dovrel {

namespace {
// An already-finished task, so callers can await a request whether or not a controller is set.
QCoro::Task<> nothing() {
    co_return;
}
} // namespace

ControllerClipSource::ControllerClipSource(QObject *parent)
    : ClipSource(parent) {}

ClipController *ControllerClipSource::controller() const {
    return _controller;
}

void ControllerClipSource::setController(ClipController *controller) {
    // Setting the same controller again neither reconnects nor re-emits.
    if (controller == _controller) {
        return;
    }
    // Drops the old controller's connections first, so its signals no longer reach this source.
    for (const auto &connection : std::as_const(_connections)) {
        disconnect(connection);
    }
    _connections.clear();
    _controller = controller;
    // Progress follows the controller's own progress, or shows nothing without a controller.
    progress()->setSource(controller ? controller->progress() : nullptr);
    if (controller) {
        _connections
            << connect(controller, &ClipController::itemsChanged, this, &ClipSource::itemsChanged)
            << connect(controller, &ClipController::pinnedChanged, this, &ClipSource::pinnedChanged)
            << connect(controller, &ClipController::readyChanged, this, &ClipSource::readyChanged)
            << connect(controller, &ClipController::connectedChanged, this,
                       &ClipSource::connectedChanged)
            << connect(controller, &ClipController::waitingChanged, this,
                       &ClipSource::waitingChanged)
            << connect(controller, &ClipController::notSent, this, &ClipSource::notSent)
            << connect(controller, &ClipController::filesNotSaved, this, &ClipSource::notSent)
            << connect(controller, &QObject::destroyed, this, [this] {
                   Q_EMIT itemsChanged();
                   Q_EMIT pinnedChanged();
                   Q_EMIT readyChanged();
                   Q_EMIT connectedChanged();
                   Q_EMIT waitingChanged();
               });
    }
    // Emitted even when the new controller is null, so the page shows an empty, unready source.
    Q_EMIT controllerChanged();
    Q_EMIT itemsChanged();
    Q_EMIT pinnedChanged();
    Q_EMIT readyChanged();
    Q_EMIT connectedChanged();
    Q_EMIT waitingChanged();
}

QList<HistoryItem> ControllerClipSource::items() const {
    return _controller ? _controller->items() : QList<HistoryItem>();
}

bool ControllerClipSource::ready() const {
    return _controller && _controller->ready();
}

bool ControllerClipSource::connected() const {
    return _controller && _controller->connected();
}

int ControllerClipSource::waiting() const {
    return _controller ? _controller->waiting() : 0;
}

// The controller's own tasks are handed on: they guard themselves against the
// controller going away while they wait, and this source takes no part in them.
QCoro::Task<> ControllerClipSource::applyItem(HistoryItem item) {
    return _controller ? _controller->applyItem(std::move(item)) : nothing();
}

QCoro::Task<> ControllerClipSource::deleteItems(QList<HistoryItem> items) {
    return _controller ? _controller->deleteItems(std::move(items)) : nothing();
}

QCoro::Task<> ControllerClipSource::clearAll() {
    return _controller ? _controller->clearAll() : nothing();
}

QCoro::Task<> ControllerClipSource::sendHeld(HistoryItem item) {
    // The controller's request takes only the clip's hash.
    return _controller ? _controller->sendHeld(std::move(item.hash)) : nothing();
}

bool ControllerClipSource::openFolder(const HistoryItem &item) {
    return _controller && _controller->openFolder(item);
}

QList<HistoryItem> ControllerClipSource::pinnedItems() const {
    return _controller ? _controller->pinnedItems() : QList<HistoryItem>();
}

QCoro::Task<> ControllerClipSource::pinItem(HistoryItem item) {
    return _controller ? _controller->pinItem(std::move(item)) : nothing();
}

QCoro::Task<> ControllerClipSource::unpinItem(HistoryItem item) {
    return _controller ? _controller->unpinItem(std::move(item)) : nothing();
}

QCoro::Task<> ControllerClipSource::clearPins() {
    return _controller ? _controller->clearPins() : nothing();
}

} // namespace dovrel
