#pragma once

#include <QQuickPaintedItem>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>
#include <memory>

namespace dovrel {

class SharedSvgDocument;

/// Draws SVG text (not a file) scaled to fit the item, centred, keeping its aspect.
/// Items showing the same text share one parsed document: a history repeats the same
/// few icons on every card, and each parse keeps its own tree and path caches.
class SvgPicture : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString svg READ svg WRITE setSvg NOTIFY svgChanged)
    Q_PROPERTY(bool valid READ valid NOTIFY svgChanged)

public:
    explicit SvgPicture(QQuickItem *parent = nullptr);
    ~SvgPicture() override;

    const QString &svg() const { return _svg; }
    void setSvg(const QString &svg);
    bool valid() const;

    void paint(QPainter *painter) override;

Q_SIGNALS:
    void svgChanged();

private:
    QString _svg;
    std::shared_ptr<SharedSvgDocument> _document;
};

} // namespace dovrel
