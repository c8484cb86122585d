#include "app/svg_picture.h"

#include <QHash>
#include <QMutex>
#include <QPainter>
#include <QSvgRenderer>

namespace dovrel {

/// One parsed SVG text. Painting may happen on a render thread, one per window, so
/// drawing is serialised.
class SharedSvgDocument {
public:
    explicit SharedSvgDocument(const QString &svg)
        : _renderer(svg.toUtf8()) {}

    [[nodiscard]] bool isValid() const { return _renderer.isValid(); }

    void render(QPainter *painter, const QSizeF &box) {
        const QMutexLocker lock(&_mutex);
        QSizeF drawn = _renderer.viewBoxF().size();
        drawn.scale(box, Qt::KeepAspectRatio);
        const QRectF target(
            QPointF((box.width() - drawn.width()) / 2, (box.height() - drawn.height()) / 2), drawn);
        _renderer.render(painter, target);
    }

    /// The document for the text, parsed once while any item shows it.
    static std::shared_ptr<SharedSvgDocument> of(const QString &svg) {
        static QMutex mutex;
        static QHash<QString, std::weak_ptr<SharedSvgDocument>> documents;
        const QMutexLocker lock(&mutex);
        if (std::shared_ptr<SharedSvgDocument> existing = documents.value(svg).lock()) {
            return existing;
        }
        // Texts nobody shows any more are dropped here, so the table only ever holds
        // the few icons in use.
        documents.removeIf([](const auto &entry) { return entry.value().expired(); });
        auto made = std::make_shared<SharedSvgDocument>(svg);
        documents.insert(svg, made);
        return made;
    }

private:
    QMutex _mutex;
    QSvgRenderer _renderer;
};

SvgPicture::SvgPicture(QQuickItem *parent)
    : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

SvgPicture::~SvgPicture() = default;

void SvgPicture::setSvg(const QString &svg) {
    if (svg == _svg) {
        return;
    }
    _svg = svg;
    _document = svg.isEmpty() ? nullptr : SharedSvgDocument::of(svg);
    Q_EMIT svgChanged();
    update();
}

bool SvgPicture::valid() const {
    return _document && _document->isValid();
}

void SvgPicture::paint(QPainter *painter) {
    if (!valid()) {
        return;
    }
    painter->setRenderHint(QPainter::Antialiasing);
    _document->render(painter, size());
}

} // namespace dovrel
