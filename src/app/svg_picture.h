#pragma once

#include <QQuickPaintedItem>
#include <QString>
#include <QSvgRenderer>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// Draws SVG text (not a file) scaled to fit the item, centred, keeping its aspect.
class SvgPicture : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString svg READ svg WRITE setSvg NOTIFY svgChanged)
    Q_PROPERTY(bool valid READ valid NOTIFY svgChanged)

public:
    explicit SvgPicture(QQuickItem *parent = nullptr);

    const QString &svg() const { return _svg; }
    void setSvg(const QString &svg);
    bool valid() const { return _renderer.isValid(); }

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void svgChanged();

private:
    QString _svg;
    QSvgRenderer _renderer;
};

} // namespace dovrel
