#pragma once

#include "app/clip_controller.h"
#include "app/root.h"

#include <QObject>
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

} // namespace dovrel
