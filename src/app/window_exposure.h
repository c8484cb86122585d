#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// Whether the window this item is in is exposed: on screen, so neither hidden in the
/// tray, minimised nor unmapped by the desktop (as some window managers do with other
/// workspaces, leaving the window's visibility as it was). For work that only matters
/// while it can be seen.
class WindowExposure : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool exposed READ exposed NOTIFY exposedChanged)

public:
    explicit WindowExposure(QQuickItem *parent = nullptr);
    ~WindowExposure() override;

    bool exposed() const { return _exposed; }

Q_SIGNALS:
    void exposedChanged();

protected:
    void itemChange(ItemChange change, const ItemChangeData &value) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void watch(QQuickWindow *window);
    void refresh();

    QPointer<QQuickWindow> _window;
    bool _exposed = false;
};

} // namespace dovrel
