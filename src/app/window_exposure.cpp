#include "app/window_exposure.h"

#include <QQuickWindow>

namespace dovrel {

WindowExposure::WindowExposure(QQuickItem *parent)
    : QQuickItem(parent) {
    // Made with a parent in a window, the item got its scene before itemChange could
    // hear of it.
    watch(window());
}

WindowExposure::~WindowExposure() {
    if (_window) {
        _window->removeEventFilter(this);
    }
}

void WindowExposure::itemChange(ItemChange change, const ItemChangeData &value) {
    if (change == ItemSceneChange) {
        watch(value.window);
    }
    QQuickItem::itemChange(change, value);
}

void WindowExposure::watch(QQuickWindow *window) {
    if (_window) {
        _window->removeEventFilter(this);
    }
    _window = window;
    if (_window) {
        _window->installEventFilter(this);
    }
    refresh();
}

bool WindowExposure::eventFilter(QObject *watched, QEvent *event) {
    // Qt tells a window it is exposed or no longer exposed with an expose event, after
    // it has updated isExposed().
    if (watched == _window && event->type() == QEvent::Expose) {
        refresh();
    }
    return QQuickItem::eventFilter(watched, event);
}

void WindowExposure::refresh() {
    const bool exposed = _window && _window->isExposed();
    if (exposed != _exposed) {
        _exposed = exposed;
        Q_EMIT exposedChanged();
    }
}

} // namespace dovrel
