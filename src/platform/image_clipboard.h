#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QMimeData;

namespace dovrel {

class SealedPicture;
class SystemClipboard;

/// The image formats the program moves through the clipboard.
enum class ImageFormat { Png, Jpeg, Tiff, Gif, Bmp, WebP };

/// Image bytes with the MIME type they are relayed under.
struct RelayImage {
    QByteArray bytes;
    QString mime;
};

/// Images on the system clipboard, and the conversions and fingerprints the clip
/// controller needs for them. Holds nothing but the clipboard it was given; the
/// conversions are static. Decoding and conversion never throw: a failure gives none.
class ImageClipboard {
public:
    explicit ImageClipboard(SystemClipboard &clipboard);

    /// The bytes of the first image format the clipboard offers (PNG, JPEG, TIFF, GIF,
    /// then BMP), or none. A format whose delivery is empty is skipped.
    [[nodiscard]] QCoro::Task<std::optional<QByteArray>> read() const;

    /// Puts the image on the clipboard as one item. JPEG, GIF, BMP and WebP keep their
    /// own format and also offer PNG, converted on a worker as soon as it is written. Data
    /// that nothing can decode leaves the clipboard untouched. A failing clipboard
    /// write throws to the caller. A PNG of up to 1.5 MiB that is also given sealed (the
    /// clip it came in) is not held: the item opens it again for each program that
    /// pastes it.
    QCoro::Task<> write(QByteArray bytes, std::shared_ptr<const SealedPicture> sealed = {}) const;

    /// PNG bytes of the image: data that starts like PNG is returned as it is, anything
    /// else is decoded with Qt's codecs and then with the portable decoder. None when
    /// neither can read it.
    [[nodiscard]] static QCoro::Task<std::optional<QByteArray>> encodeToPng(QByteArray bytes);

    /// The writable format the leading bytes announce (never TIFF), or none.
    [[nodiscard]] static std::optional<ImageFormat> imageFormatFor(const QByteArray &bytes);

    /// "WxH:hash": the stored pixel size and the FNV-1a hash of the pixels, decoded in
    /// full and scaled to 64 x 64, as RGBA8888 (not premultiplied): the same pixels give
    /// the same fingerprint whatever format holds them. None when the image cannot be
    /// decoded. Decodes on a worker thread. Only comparable with fingerprints computed by
    /// this build on this device.
    [[nodiscard]] static QCoro::Task<std::optional<QString>> fingerprint(QByteArray bytes);

    /// The bytes with the given MIME type, or with the type their leading bytes suggest.
    [[nodiscard]] static RelayImage prepareForRelay(QByteArray bytes, std::optional<QString> mime);

    [[nodiscard]] static QString mimeTypeOf(ImageFormat format);

    /// The clipboard identifiers a format is presented under: its MIME type and, on
    /// Windows, its registered clipboard format name.
    [[nodiscard]] static QStringList clipboardIdentifiers(ImageFormat format);

private:
    friend class TstImageClipboard;
    class PngOnDemand;
    class SealedPng;

    [[nodiscard]] static QCoro::Task<std::optional<QByteArray>> _readFile(const QMimeData *reader,
                                                                          ImageFormat format);
    [[nodiscard]] static QCoro::Task<std::optional<QByteArray>> _toPngNative(QByteArray bytes);
    [[nodiscard]] static std::optional<QByteArray> _toPngPortable(const QByteArray &bytes);
    [[nodiscard]] static std::optional<QByteArray> _encodeToPngNow(const QByteArray &bytes);
    [[nodiscard]] static std::optional<QString> _fingerprintNow(const QByteArray &bytes);
    [[nodiscard]] static quint32 _fnv1a(QByteArrayView bytes);
    [[nodiscard]] static QString _sniffMime(const QByteArray &bytes);

    SystemClipboard *_clipboard;
};

} // namespace dovrel
