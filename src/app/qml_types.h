#pragma once

#include "app/clip_controller.h"
#include "app/root.h"
#include "platform/foreground_service.h"

#include <QJSEngine>
#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqml.h>

namespace dovrel {

// The application shell's objects as the screens see them: made in C++, only read and
// bound in QML.

struct RootForeign {
    Q_GADGET
    QML_FOREIGN(dovrel::Root)
    QML_NAMED_ELEMENT(Root)
    QML_UNCREATABLE("Made by the program entry")
};

struct ClipControllerForeign {
    Q_GADGET
    QML_FOREIGN(dovrel::ClipController)
    QML_NAMED_ELEMENT(ClipController)
    QML_UNCREATABLE("Made by the root")
};

/// The process-wide flag of whether background sync is alive, as the home header reads it.
struct ForegroundServiceManagerForeign {
    Q_GADGET
    QML_FOREIGN(dovrel::ForegroundServiceManager)
    QML_NAMED_ELEMENT(ForegroundServiceManager)
    QML_SINGLETON

public:
    static ForegroundServiceManager *create(QQmlEngine *, QJSEngine *) {
        ForegroundServiceManager *manager = &ForegroundServiceManager::instance();
        // Made on first use and never released: no engine may delete it.
        QJSEngine::setObjectOwnership(manager, QJSEngine::CppOwnership);
        return manager;
    }
};

} // namespace dovrel
