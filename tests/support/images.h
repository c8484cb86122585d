#pragma once

// Small encoded pictures for tests that move images through clipboards and relays.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QString>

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

#ifdef DOVREL_TEST_FIXTURES_DIR
/// The path of a checked-in file under tests/fixtures/.
inline QString fixturePath(const QString &name) {
    return QStringLiteral(DOVREL_TEST_FIXTURES_DIR "/") + name;
}

/// The bytes of a checked-in file under tests/fixtures/; a missing one ends the test run.
inline QByteArray fixture(const QString &name) {
    QFile file(fixturePath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("missing fixture %s", qPrintable(name));
    }
    return file.readAll();
}
#endif

} // namespace dovrel::test
