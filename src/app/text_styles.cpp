#include "app/text_styles.h"

#include <QDir>
#include <QFontDatabase>
#include <QResource>

namespace dovrel {

namespace {

QFont font(const QString &family, double size, int weight) {
    QFont f(family);
    // Point sizes keep fractional sizes (10.5) that pixel sizes would round; at the
    // usual 96 logical dots per inch 0.75 pt is one logical pixel.
    f.setPointSizeF(size * 0.75);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

} // namespace

bool Ct::loadFonts() {
    const QDir dir(QStringLiteral(":/dovrel/fonts"));
    const QStringList files = dir.entryList({QStringLiteral("*.ttf")}, QDir::Files);
    bool ok = !files.isEmpty();
    for (const QString &file : files) {
        const QResource resource(dir.filePath(file));
        // Stored uncompressed: the database reads the font in place, without a copy on
        // the heap for as long as the program runs. A compressed one is unpacked.
        const int id =
            resource.compressionAlgorithm() == QResource::NoCompression
                ? QFontDatabase::addApplicationFontFromData(QByteArray::fromRawData(
                      reinterpret_cast<const char *>(resource.data()), qsizetype(resource.size())))
                : QFontDatabase::addApplicationFont(dir.filePath(file));
        ok = id >= 0 && ok;
    }
    return ok;
}

TextStyle Ct::body(const QColor &color, double size, double height, int weight) {
    return {font(sansFamily, size, weight), color, height};
}

TextStyle Ct::title(double size, const QColor &color) {
    QFont f = font(serifFamily, size, 500);
    f.setLetterSpacing(QFont::AbsoluteSpacing, -0.01 * size);
    return {f, color, 1.18};
}

TextStyle Ct::mono(const QColor &color, double size, int weight) {
    return {font(monoFamily, size, weight), color, 1.35};
}

TextStyle Ct::sectionLabel() {
    QFont f = font(sansFamily, 10.5, 600);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    return {f, QColor::fromRgba(0xFFA39C8B), 0};
}

} // namespace dovrel
