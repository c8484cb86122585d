#pragma once

#include <QQuickItem>
#include <QString>

namespace dovrel::test {

/// An item of the visual tree by its object name, searched depth first from `from`.
/// List rows and popups are not QObject children of the page, so findChild misses them.
inline QQuickItem *findItem(QQuickItem *from, const QString &name) {
    if (!from) {
        return nullptr;
    }
    if (from->objectName() == name) {
        return from;
    }
    for (QQuickItem *child : from->childItems()) {
        if (QQuickItem *found = findItem(child, name)) {
            return found;
        }
    }
    return nullptr;
}

} // namespace dovrel::test
