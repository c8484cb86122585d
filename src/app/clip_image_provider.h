#pragma once

#include "core/models/clip_records.h"

#include <QByteArray>
#include <QCache>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QQuickAsyncImageProvider>
#include <QString>
#include <QThreadPool>
#include <memory>

class QQmlEngine;

namespace dovrel {

/// Serves the pictures of image clips to QML, decoded off the interface thread:
/// "image://clip/thumb/<id>" is the clip's image decoded at 128 pixels wide, kept once
/// decoded; "image://clip/full/<id>" the image at full size (or the requested size).
/// <id> is the clip's hash in hexadecimal (a hash may hold "/" and "+"). A sealed
/// picture is opened on the provider's pool for each decode and dropped after it.
class ClipImageProvider : public QQuickAsyncImageProvider {
public:
    static inline const QString providerId = QStringLiteral("clip");
    static constexpr int thumbnailWidth = 128;

    /// An image that can be asked for: its encoded bytes, or its sealed picture.
    /// Made implicitly from either, so a table of pictures reads as one.
    struct Picture {
        Picture() = default;
        Picture(QByteArray bytes)
            : bytes(std::move(bytes)) {}
        Picture(std::shared_ptr<const SealedPicture> sealed)
            : sealed(std::move(sealed)) {}
        /// The picture of a history item that has one.
        static Picture of(const HistoryItem &item);

        QByteArray bytes;
        std::shared_ptr<const SealedPicture> sealed;
    };

    ClipImageProvider();
    ~ClipImageProvider() override;

    /// The engine's provider, added on first use.
    static ClipImageProvider *of(QQmlEngine *engine);

    static QString thumbnailSource(const QString &hash);
    static QString fullSource(const QString &hash);

    /// The images that can be asked for: those of the listed clips. Thumbnails of clips
    /// no longer listed are dropped.
    void setImages(QHash<QString, Picture> images);
    /// Keeps one more image available (the one an open preview shows) whatever is listed.
    void pin(const QString &hash, Picture picture);

    QQuickImageResponse *requestImageResponse(const QString &id,
                                              const QSize &requestedSize) override;

    /// Decodes an encoded image scaled to `width` pixels wide, keeping its aspect; a null
    /// image when it cannot be read.
    static QImage decodeToWidth(const QByteArray &bytes, int width);
    /// How many thumbnails have been decoded so far (each clip's once while listed).
    int thumbnailDecodes() const;

private:
    friend class ClipImageJob;
    QImage _thumbnail(const QString &hash);
    QImage _full(const QString &hash, const QSize &requestedSize);
    /// The encoded image, opened here when it is sealed; empty when there is none or it
    /// cannot be opened.
    QByteArray _bytes(const QString &hash) const;

    mutable QMutex _mutex;
    QHash<QString, Picture> _images;
    QString _pinnedHash;
    Picture _pinned;
    QHash<QString, QImage> _thumbnails;
    int _decodes = 0;
    QThreadPool _pool;
};

} // namespace dovrel
