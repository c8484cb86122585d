/*
 * Encodes the text as a QR code with libqrencode and keeps each module's dark bit in a row-major
 * grid. paint draws that grid as black squares on the white fill; setText rebuilds it and
 * schedules a repaint.
 */
#include "app/qr_code.h"

#include <QPainter>
#include <cmath>
#include <memory>
#include <qrencode.h>

namespace dovrel {

QrCode::QrCode(QQuickItem *parent)
    : QQuickPaintedItem(parent) {
    setFillColor(Qt::white);
}

void QrCode::setText(const QString &text) {
    if (text == _text) {
        return;
    }
    _text = text;
    // Cleared first so that text the encoder rejects leaves no code (0 modules) rather than the
    // previous one.
    _width = 0;
    _dark.clear();
    const QByteArray bytes = _text.toUtf8();
    // Byte mode encodes the text exactly as it is, whatever it holds.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(bytes.size()),
                          reinterpret_cast<const unsigned char *>(bytes.constData()), 0,
                          QR_ECLEVEL_L),
        &QRcode_free);
    if (code) {
        _width = code->width;
        _dark.resize(static_cast<size_t>(_width) * static_cast<size_t>(_width));
        for (size_t i = 0; i < _dark.size(); ++i) {
            // Bit 0 of each libqrencode byte marks a dark module; the other bits describe the
            // module's role.
            _dark[i] = (code->data[i] & 1) != 0;
        }
    }
    Q_EMIT textChanged();
    update();
}

bool QrCode::dark(int x, int y) const {
    if (x < 0 || y < 0 || x >= _width || y >= _width) {
        return false;
    }
    return _dark[static_cast<size_t>(y) * static_cast<size_t>(_width) + static_cast<size_t>(x)];
}

void QrCode::paint(QPainter *painter) {
    if (_width == 0) {
        return;
    }
    const int total = _width + 2 * quietMargin;
    const double side = std::min(width(), height());
    // Whole pixels per module keep the modules crisp and square.
    const double module = std::max(1.0, std::floor(side / total));
    // The pixels left over after rounding down are split evenly on both sides. For example, side
    // 300 with a 21-module code gives total 29, module 10 and origin 5.
    const double origin = (side - module * total) / 2;
    // Centres the square in a non-square item, then steps past the quiet margin, which stays the
    // white fill.
    const double left = (width() - side) / 2 + origin + module * quietMargin;
    const double top = (height() - side) / 2 + origin + module * quietMargin;
    painter->setPen(Qt::NoPen);
    painter->setBrush(Qt::black);
    for (int y = 0; y < _width; ++y) {
        for (int x = 0; x < _width; ++x) {
            if (dark(x, y)) {
                painter->drawRect(QRectF(left + x * module, top + y * module, module, module));
            }
        }
    }
}

} // namespace dovrel
