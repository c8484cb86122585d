#include "platform/image_clipboard.h"

#include "core/crypto/primitives.h"
#include "core/history/sealed_picture.h"
#include "core/models/errors.h"
#include "platform/system_clipboard.h"

#include <Magick++.h>
#include <QBuffer>
#include <QCoroFuture>
#include <QDebug>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMimeData>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>

namespace dovrel {

namespace {

struct FormatInfo {
    ImageFormat format;
    const char *mime;
    /// Registered Windows clipboard format name; null where Windows has none we can
    /// address by name (TIFF is the standard CF_TIFF, BMP and WebP have none).
    const char *windowsName;
};

// clang-format off
constexpr std::array<FormatInfo, 6> kFormats{{
    {ImageFormat::Png,  "image/png",  "PNG"},
    {ImageFormat::Jpeg, "image/jpeg", "JFIF"},
    {ImageFormat::Tiff, "image/tiff", nullptr},
    {ImageFormat::Gif,  "image/gif",  "GIF"},
    {ImageFormat::Bmp,  "image/bmp",  nullptr},
    {ImageFormat::WebP, "image/webp", nullptr},
}};
// clang-format on

constexpr std::array<ImageFormat, 5> kReadOrder{
    ImageFormat::Png, ImageFormat::Jpeg, ImageFormat::Tiff, ImageFormat::Gif, ImageFormat::Bmp};

constexpr int kFingerprintSide = 64;

/// The largest PNG left sealed on the clipboard. Another program's paste opens it on the
/// interface thread, at about 20 ms per megabyte here: up to this size that stays well
/// under the 50 ms a user notices. A larger one (a 4K screenshot) is held as bytes.
constexpr qsizetype kLargestSealedPng = qsizetype(3) * 1024 * 1024 / 2;

const FormatInfo &infoOf(ImageFormat format) {
    for (const auto &info : kFormats) {
        if (info.format == format) {
            return info;
        }
    }
    return kFormats.front();
}

bool startsWith(const QByteArray &bytes, std::initializer_list<unsigned char> prefix) {
    if (bytes.size() < static_cast<qsizetype>(prefix.size())) {
        return false;
    }
    qsizetype i = 0;
    for (const unsigned char expected : prefix) {
        if (static_cast<unsigned char>(bytes.at(i++)) != expected) {
            return false;
        }
    }
    return true;
}

bool isRiffWebP(const QByteArray &bytes) {
    return bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP";
}

/// The ImageMagick coder for data in one of the formats we move, or none. The portable
/// decoder is only ever offered these: letting ImageMagick guess would also reach its
/// script-like and delegate-backed formats, which have no place on a clipboard.
std::optional<std::string> portableCoderFor(const QByteArray &bytes) {
    if (startsWith(bytes, {0x89, 'P', 'N', 'G'})) {
        return std::string("PNG");
    }
    if (startsWith(bytes, {0xFF, 0xD8, 0xFF})) {
        return std::string("JPEG");
    }
    if (startsWith(bytes, {'G', 'I', 'F', '8'})) {
        return std::string("GIF");
    }
    if (startsWith(bytes, {'B', 'M'})) {
        return std::string("BMP");
    }
    if (startsWith(bytes, {'I', 'I', 0x2A, 0x00}) || startsWith(bytes, {'M', 'M', 0x00, 0x2A})) {
        return std::string("TIFF");
    }
    if (isRiffWebP(bytes)) {
        return std::string("WEBP");
    }
    return std::nullopt;
}

/// Decodes the first frame at full size with Qt's codecs and exports it as PNG. The
/// frame is released when this returns, whichever way.
std::optional<QByteArray> pngFromQtCodec(QByteArray bytes) {
    QBuffer input(&bytes);
    if (!input.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QImageReader reader(&input);
    QImage frame;
    if (!reader.read(&frame) || frame.isNull()) {
        return std::nullopt;
    }
    QByteArray png;
    QBuffer output(&png);
    if (!output.open(QIODevice::WriteOnly)) {
        return std::nullopt;
    }
    QImageWriter writer(&output, "png");
    if (!writer.write(frame) || png.isEmpty()) {
        return std::nullopt;
    }
    return png;
}

/// Where the PNGs offered next to other formats are made: one thread of its own, at a
/// low scheduling priority, so a photo's conversion of several seconds neither takes
/// the workers that fingerprint and open clips nor the core the interface runs on.
QThreadPool &conversionPool() {
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool();
        made->setMaxThreadCount(1);
        made->setExpiryTimeout(-1);
        return made;
    }();
    return *pool;
}

/// Lowers the calling thread's priority; on Linux the nice value belongs to the thread.
void runNicely() {
    constexpr int lowPriority = 10;
    if (getpriority(PRIO_PROCESS, 0) < lowPriority) {
        (void)setpriority(PRIO_PROCESS, 0, lowPriority);
    }
}

void initialiseMagickOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        Magick::InitializeMagick(nullptr);
        // The conversion runs on the caller's thread; no worker threads of its own.
        Magick::ResourceLimits::thread(1);
    });
}

} // namespace

/// One clipboard item that holds an image in its own format and also offers it as PNG.
/// The PNG is made on a worker as soon as the item exists: requests from other programs
/// are answered on the interface thread, and converting a large photo there would hold
/// the whole interface up. A request that comes before the worker is done waits for it.
class ImageClipboard::PngOnDemand final : public QMimeData {
public:
    PngOnDemand(ImageFormat format, QByteArray bytes)
        : _source(std::move(bytes))
        , _pngIdentifiers(clipboardIdentifiers(ImageFormat::Png))
        , _png(QtConcurrent::run(&conversionPool(), [source = _source] {
            runNicely();
            // A consumer that asked for PNG still gets the image when it cannot be
            // converted; the original bytes are the best we have.
            return _encodeToPngNow(source).value_or(source);
        })) {
        for (const QString &identifier : clipboardIdentifiers(format)) {
            setData(identifier, _source);
        }
    }

    const QByteArray &source() const { return _source; }

    QStringList formats() const override {
        QStringList all = QMimeData::formats();
        for (const QString &identifier : _pngIdentifiers) {
            if (!all.contains(identifier)) {
                all.append(identifier);
            }
        }
        return all;
    }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType preferredType) const override {
        if (!_pngIdentifiers.contains(mimeType)) {
            return QMimeData::retrieveData(mimeType, preferredType);
        }
        return _png.result();
    }

private:
    QByteArray _source;
    QStringList _pngIdentifiers;
    QFuture<QByteArray> _png;
};

/// A PNG that came as a clip, offered without holding its bytes: a screenshot on the
/// clipboard would otherwise stay in memory, as plaintext, until something else is
/// copied. Each request opens the clip again; a PNG needs no conversion, so that is
/// one read and one decryption, quick enough to answer on the interface thread for
/// the sizes it is used for (kLargestSealedPng).
class ImageClipboard::SealedPng final : public QMimeData {
public:
    explicit SealedPng(std::shared_ptr<const SealedPicture> picture)
        : _picture(std::move(picture))
        , _identifiers(clipboardIdentifiers(ImageFormat::Png)) {}

    const std::shared_ptr<const SealedPicture> &picture() const { return _picture; }

    QStringList formats() const override { return _identifiers; }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType preferredType) const override {
        Q_UNUSED(preferredType);
        if (!_identifiers.contains(mimeType)) {
            return {};
        }
        try {
            return _picture->open();
        } catch (const Error &) {
            // The paste gets nothing; the reason names no content.
            qWarning().noquote() << QStringLiteral(
                "ImageClipboard: the image on the clipboard could not be opened");
            return {};
        }
    }

private:
    std::shared_ptr<const SealedPicture> _picture;
    QStringList _identifiers;
};

ImageClipboard::ImageClipboard(SystemClipboard &clipboard)
    : _clipboard(&clipboard) {}

QCoro::Task<std::optional<QByteArray>> ImageClipboard::read() const {
    for (const ImageFormat format : kReadOrder) {
        // Asked afresh for every format: the contents may have changed meanwhile.
        const QMimeData *reader = _clipboard->mimeData();
        if (reader == nullptr) {
            co_return std::nullopt;
        }
        if (const auto *own = dynamic_cast<const PngOnDemand *>(reader)) {
            // An image this process put there: the bytes it was given are the image.
            // Reading the PNG it offers would convert the picture on this thread only
            // to send a larger copy of what is already known.
            co_return own->source();
        }
        if (const auto *sealed = dynamic_cast<const SealedPng *>(reader)) {
            // Also ours: opened on a worker rather than by asking the item, which would
            // open it on this thread.
            std::shared_ptr<const SealedPicture> picture = sealed->picture();
            try {
                co_return co_await SealedPicture::openOnWorker(std::move(picture));
            } catch (const Error &) {
                co_return std::nullopt;
            }
        }
        bool offered = false;
        for (const QString &identifier : clipboardIdentifiers(format)) {
            offered = offered || reader->hasFormat(identifier);
        }
        if (!offered) {
            continue;
        }
        std::optional<QByteArray> bytes = co_await _readFile(reader, format);
        if (bytes && !bytes->isEmpty()) {
            co_return bytes;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<> ImageClipboard::write(QByteArray bytes,
                                    std::shared_ptr<const SealedPicture> sealed) const {
    const std::optional<ImageFormat> format = imageFormatFor(bytes);
    std::unique_ptr<QMimeData> item;
    if (!format) {
        std::optional<QByteArray> png = co_await encodeToPng(bytes);
        if (!png) {
            co_return;
        }
        item = std::make_unique<QMimeData>();
        for (const QString &identifier : clipboardIdentifiers(ImageFormat::Png)) {
            item->setData(identifier, *png);
        }
    } else if (*format == ImageFormat::Png && sealed && bytes.size() <= kLargestSealedPng) {
        item = std::make_unique<SealedPng>(std::move(sealed));
        // The plaintext is not kept; the item opens the clip when asked.
        crypto::wipe(bytes);
    } else if (*format == ImageFormat::Png) {
        item = std::make_unique<QMimeData>();
        for (const QString &identifier : clipboardIdentifiers(ImageFormat::Png)) {
            item->setData(identifier, bytes);
        }
    } else {
        item = std::make_unique<PngOnDemand>(*format, bytes);
    }
    _clipboard->setMimeData(std::move(item));
}

QCoro::Task<std::optional<QByteArray>> ImageClipboard::encodeToPng(QByteArray bytes) {
    // Decoding and re-encoding a large picture takes long enough to stall the interface.
    co_return co_await QtConcurrent::run(&ImageClipboard::_encodeToPngNow, std::move(bytes));
}

std::optional<QByteArray> ImageClipboard::_encodeToPngNow(const QByteArray &bytes) {
    if (startsWith(bytes, {0x89, 0x50})) {
        return bytes;
    }
    if (std::optional<QByteArray> png = pngFromQtCodec(bytes)) {
        return png;
    }
    return _toPngPortable(bytes);
}

std::optional<ImageFormat> ImageClipboard::imageFormatFor(const QByteArray &bytes) {
    if (bytes.size() < 4) {
        return std::nullopt;
    }
    if (startsWith(bytes, {0x89, 0x50})) {
        return ImageFormat::Png;
    }
    if (startsWith(bytes, {0xFF, 0xD8})) {
        return ImageFormat::Jpeg;
    }
    if (startsWith(bytes, {0x47, 0x49})) {
        return ImageFormat::Gif;
    }
    if (startsWith(bytes, {0x42, 0x4D})) {
        return ImageFormat::Bmp;
    }
    if (isRiffWebP(bytes)) {
        return ImageFormat::WebP;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> ImageClipboard::fingerprint(QByteArray bytes) {
    // Decoding a large picture takes long enough to be felt; the interface thread only
    // waits for the result.
    co_return co_await QtConcurrent::run(&ImageClipboard::_fingerprintNow, std::move(bytes));
}

std::optional<QString> ImageClipboard::_fingerprintNow(const QByteArray &bytes) {
    QByteArray data = bytes;
    QBuffer buffer(&data);
    if (!buffer.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QImageReader reader(&buffer);
    // The stored size, read from the header before the pixels.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) {
        return std::nullopt;
    }
    // Decoded at full size, never with the codec's own scaled decoding: a JPEG scaled
    // while it is decoded gives other pixels than the same JPEG decoded and then
    // scaled, and the PNG the clipboard makes of it on request is decoded in full. Only
    // a fingerprint that depends on the pixels alone recognises an image this program
    // wrote when it reads it back in another format.
    QImage frame;
    if (!reader.read(&frame) || frame.isNull()) {
        return std::nullopt;
    }
    frame.convertTo(QImage::Format_RGBA8888);
    const QSize target(kFingerprintSide, kFingerprintSide);
    frame = frame.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    frame.convertTo(QImage::Format_RGBA8888);
    if (frame.isNull() || frame.size() != target) {
        return std::nullopt;
    }
    // Rows are hashed back to back, without any padding the image may carry.
    QByteArray rgba;
    rgba.reserve(kFingerprintSide * kFingerprintSide * 4);
    for (int y = 0; y < frame.height(); ++y) {
        rgba.append(reinterpret_cast<const char *>(frame.constScanLine(y)), frame.width() * 4);
    }
    return QStringLiteral("%1x%2:%3").arg(size.width()).arg(size.height()).arg(_fnv1a(rgba));
}

RelayImage ImageClipboard::prepareForRelay(QByteArray bytes, std::optional<QString> mime) {
    QString type = mime ? *mime : _sniffMime(bytes);
    return RelayImage{std::move(bytes), std::move(type)};
}

QString ImageClipboard::mimeTypeOf(ImageFormat format) {
    return QString::fromLatin1(infoOf(format).mime);
}

QStringList ImageClipboard::clipboardIdentifiers(ImageFormat format) {
    const FormatInfo &info = infoOf(format);
    QStringList identifiers{QString::fromLatin1(info.mime)};
#ifdef Q_OS_WIN
    // Qt reaches a registered Windows clipboard format through this MIME form.
    if (info.windowsName != nullptr) {
        identifiers.append(QStringLiteral("application/x-qt-windows-mime;value=\"%1\"")
                               .arg(QString::fromLatin1(info.windowsName)));
    }
#endif
    return identifiers;
}

QCoro::Task<std::optional<QByteArray>> ImageClipboard::_readFile(const QMimeData *reader,
                                                                 ImageFormat format) {
    if (reader == nullptr) {
        co_return std::nullopt;
    }
    // Qt delivers clipboard data synchronously; an identifier that fails to deliver
    // gives an empty array, and the next identifier of the same format is tried.
    for (const QString &identifier : clipboardIdentifiers(format)) {
        if (!reader->hasFormat(identifier)) {
            continue;
        }
        QByteArray bytes = reader->data(identifier);
        if (!bytes.isEmpty()) {
            co_return bytes;
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<QByteArray>> ImageClipboard::_toPngNative(QByteArray bytes) {
    co_return pngFromQtCodec(bytes);
}

std::optional<QByteArray> ImageClipboard::_toPngPortable(const QByteArray &bytes) {
    const std::optional<std::string> coder = portableCoderFor(bytes);
    if (!coder) {
        return std::nullopt;
    }
    try {
        initialiseMagickOnce();
        Magick::Image image;
        image.quiet(true);
        image.subImage(0);
        image.subRange(1);
        image.magick(*coder);
        image.read(Magick::Blob(bytes.constData(), static_cast<size_t>(bytes.size())));
        if (image.columns() == 0 || image.rows() == 0) {
            return std::nullopt;
        }
        image.magick("PNG");
        Magick::Blob encoded;
        image.write(&encoded);
        if (encoded.length() == 0) {
            return std::nullopt;
        }
        return QByteArray(static_cast<const char *>(encoded.data()),
                          static_cast<qsizetype>(encoded.length()));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

quint32 ImageClipboard::_fnv1a(QByteArrayView bytes) {
    quint32 hash = 0x811C9DC5u;
    for (const char byte : bytes) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x01000193u;
    }
    return hash;
}

QString ImageClipboard::_sniffMime(const QByteArray &bytes) {
    if (bytes.size() < 4) {
        return QStringLiteral("image/png");
    }
    if (startsWith(bytes, {0xFF, 0xD8})) {
        return QStringLiteral("image/jpeg");
    }
    if (startsWith(bytes, {0x47, 0x49})) {
        return QStringLiteral("image/gif");
    }
    if (startsWith(bytes, {0x42, 0x4D})) {
        return QStringLiteral("image/bmp");
    }
    return QStringLiteral("image/png");
}

} // namespace dovrel
