#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// The program's line icons: SVG files drawn in "currentColor", handed out as SVG text
/// in the colour the caller asks for.
class Icons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    /// The icon's SVG text in the colour, or an empty text for an unknown name.
    Q_INVOKABLE QString svg(const QString &name, const QColor &color) const;
};

} // namespace dovrel
