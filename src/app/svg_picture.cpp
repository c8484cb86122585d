#include "app/svg_picture.h"

#include <QPainter>

namespace dovrel {

SvgPicture::SvgPicture(QQuickItem *parent)
    : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void SvgPicture::setSvg(const QString &svg) {
    if (svg == _svg) {
        return;
    }
    _svg = svg;
    _renderer.load(_svg.toUtf8());
    Q_EMIT svgChanged();
    update();
}

void SvgPicture::paint(QPainter *painter) {
    if (!_renderer.isValid()) {
        return;
    }
    const QSizeF box = size();
    QSizeF drawn = _renderer.viewBoxF().size();
    drawn.scale(box, Qt::KeepAspectRatio);
    const QRectF target(
        QPointF((box.width() - drawn.width()) / 2, (box.height() - drawn.height()) / 2), drawn);
    painter->setRenderHint(QPainter::Antialiasing);
    _renderer.render(painter, target);
}

} // namespace dovrel
