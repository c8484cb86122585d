#pragma once

// Small encoded pictures for tests that move images through clipboards and relays.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

namespace dovrel::test {

/// A PNG of one colour.
inline QByteArray pngOf(QColor colour, int width = 32, int height = 32) {
    QImage image(width, height, QImage::Format_RGBA8888);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace dovrel::test
