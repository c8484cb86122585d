/*
 * Serves clip pictures to QML asynchronously. Each request creates a response, which starts a job
 * on the provider's thread pool. The job splits the id into a kind and a hash, decodes through the
 * provider, and passes the image back to the response by a queued signal, and the response then
 * reports finished. The provider keeps the listed pictures, one pinned picture and the decoded
 * thumbnails under a single mutex. setImages and pin replace those tables while jobs on the pool
 * read them.
 */
#include "app/clip_image_provider.h"

#include "core/crypto/primitives.h"
#include "core/history/sealed_picture.h"
#include "core/models/errors.h"

#include <QBuffer>
#include <QDebug>
#include <QImageReader>
#include <QPointer>
#include <QQmlEngine>
#include <QRunnable>
#include <utility>

namespace dovrel {

namespace {

// Reverses thumbnailSource and fullSource: the id carries the hash's UTF-8 bytes in hexadecimal,
// so characters such as "/" in a hash survive in the URL path.
QString hashOfId(QStringView id) {
    return QString::fromUtf8(QByteArray::fromHex(id.toLatin1()));
}

} // namespace

/// The decoding of one request on the provider's pool. It reports to the response by a
/// queued signal, so a response that QML has already dropped is simply not told.
class ClipImageJob final : public QObject, public QRunnable {
    Q_OBJECT
public:
    // Holds a raw pointer to the provider; the provider's destructor waits for the pool, so
    // running jobs finish first.
    ClipImageJob(ClipImageProvider *provider, QString id, QSize requestedSize)
        : _provider(provider)
        , _id(std::move(id))
        , _requestedSize(requestedSize) {}

    void run() override {
        // The id has the form "kind/hexhash". Any kind other than "thumb" or "full" leaves the
        // image null, and the response reports that as an error.
        const qsizetype slash = _id.indexOf(QLatin1Char('/'));
        const QStringView kind = QStringView(_id).left(slash);
        const QString hash = hashOfId(QStringView(_id).mid(slash + 1));
        QImage image;
        if (kind == u"thumb") {
            image = _provider->_thumbnail(hash);
        } else if (kind == u"full") {
            image = _provider->_full(hash, _requestedSize);
        }
        // Emitted on a pool thread. The queued connection delivers the image on the response's own
        // thread.
        Q_EMIT done(image);
    }

Q_SIGNALS:
    void done(const QImage &image);

private:
    ClipImageProvider *_provider;
    QString _id;
    QSize _requestedSize;
};

/// One request as QML sees it.
class ClipImageResponse final : public QQuickImageResponse {
    Q_OBJECT
public:
    ClipImageResponse(ClipImageProvider *provider, const QString &id, QSize requestedSize,
                      QThreadPool &pool) {
        auto *job = new ClipImageJob(provider, id, requestedSize);
        // Queued, so the slot runs in the response's thread. If the response has already been
        // destroyed, Qt has removed the connection and the result goes nowhere.
        connect(job, &ClipImageJob::done, this, &ClipImageResponse::_onDone, Qt::QueuedConnection);
        pool.start(job);
    }

    QQuickTextureFactory *textureFactory() const override {
        return QQuickTextureFactory::textureFactoryForImage(_image);
    }
    QString errorString() const override { return _error; }

private:
    void _onDone(const QImage &image) {
        _image = image;
        if (_image.isNull()) {
            // A null image covers every failure: unknown hash, a sealed picture that could not be
            // opened, undecodable bytes, or an unknown kind.
            _error = QStringLiteral("no picture for this clip");
        }
        Q_EMIT finished();
    }

    QImage _image;
    QString _error;
};

ClipImageProvider::ClipImageProvider() {
    // Decoding never takes every core: the interface keeps one to itself.
    _pool.setMaxThreadCount(std::max(1, QThread::idealThreadCount() - 1));
}

ClipImageProvider::~ClipImageProvider() {
    // Jobs still running call back into this object, so they must finish before its tables are
    // destroyed.
    _pool.waitForDone();
}

ClipImageProvider *ClipImageProvider::of(QQmlEngine *engine) {
    if (!engine) {
        return nullptr;
    }
    // Reuses the provider already registered under "clip". Otherwise a new one is added, and the
    // engine takes ownership of it.
    if (auto *existing = dynamic_cast<ClipImageProvider *>(engine->imageProvider(providerId))) {
        return existing;
    }
    auto *provider = new ClipImageProvider;
    engine->addImageProvider(providerId, provider);
    return provider;
}

QString ClipImageProvider::thumbnailSource(const QString &hash) {
    return QStringLiteral("image://clip/thumb/") + QString::fromLatin1(hash.toUtf8().toHex());
}

QString ClipImageProvider::fullSource(const QString &hash) {
    return QStringLiteral("image://clip/full/") + QString::fromLatin1(hash.toUtf8().toHex());
}

ClipImageProvider::Picture ClipImageProvider::Picture::of(const HistoryItem &item) {
    // Uses the item's plain bytes when it holds them, and otherwise its picture member.
    return item.bytes ? Picture(*item.bytes) : Picture(item.picture);
}

void ClipImageProvider::setImages(QHash<QString, Picture> images) {
    QMutexLocker lock(&_mutex);
    _images = std::move(images);
    // Prunes cached thumbnails to the hashes that are still listed or pinned.
    for (auto it = _thumbnails.begin(); it != _thumbnails.end();) {
        if (_images.contains(it.key()) || it.key() == _pinnedHash) {
            ++it;
        } else {
            it = _thumbnails.erase(it);
        }
    }
}

void ClipImageProvider::pin(const QString &hash, Picture picture) {
    QMutexLocker lock(&_mutex);
    // A new pin replaces the previous one. The old pin's thumbnail stays cached until the next
    // setImages prunes it.
    _pinnedHash = hash;
    _pinned = std::move(picture);
}

QQuickImageResponse *ClipImageProvider::requestImageResponse(const QString &id,
                                                             const QSize &requestedSize) {
    return new ClipImageResponse(this, id, requestedSize, _pool);
}

QImage ClipImageProvider::decodeToWidth(const QByteArray &bytes, int width) {
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // Only shrinks. A 1024×768 image at width 128 is decoded as 128×96, and a very wide image
    // keeps a height of at least 1.
    if (size.isValid() && size.width() > width) {
        const int height = std::max(1, qRound(double(size.height()) * width / size.width()));
        reader.setScaledSize(QSize(width, height));
    }
    QImage image = reader.read();
    // Covers readers that could not tell the size in advance or ignored the scaled size.
    if (!image.isNull() && image.width() > width) {
        image = image.scaledToWidth(width, Qt::SmoothTransformation);
    }
    return image;
}

int ClipImageProvider::thumbnailDecodes() const {
    QMutexLocker lock(&_mutex);
    return _decodes;
}

QByteArray ClipImageProvider::_bytes(const QString &hash) const {
    Picture picture;
    {
        QMutexLocker lock(&_mutex);
        // The pinned picture is checked before the listed ones. An unknown hash yields an empty
        // default Picture. Opening happens after the lock is released, so a slow open does not
        // block other threads.
        picture = hash == _pinnedHash ? _pinned : _images.value(hash);
    }
    if (!picture.sealed) {
        return picture.bytes;
    }
    try {
        return picture.sealed->open();
    } catch (const Error &) {
        // Shown as a picture that could not be loaded; the reason names no content.
        qWarning().noquote() << QStringLiteral("ClipImageProvider: a picture could not be opened");
        return {};
    }
}

QImage ClipImageProvider::_thumbnail(const QString &hash) {
    {
        QMutexLocker lock(&_mutex);
        const auto it = _thumbnails.constFind(hash);
        // A cached thumbnail is returned without reading the bytes or counting a decode.
        if (it != _thumbnails.constEnd()) {
            return *it;
        }
    }
    QByteArray bytes = _bytes(hash);
    if (bytes.isEmpty()) {
        return {};
    }
    const QImage image = decodeToWidth(bytes, thumbnailWidth);
    // Only the thumbnail stays; an opened picture is plaintext that is ours alone.
    crypto::wipe(bytes);
    QMutexLocker lock(&_mutex);
    ++_decodes;
    // setImages may have dropped this hash during the decode, so the thumbnail is cached only if
    // the hash is still listed or pinned. The counter includes failed decodes.
    if (!image.isNull() && (_images.contains(hash) || hash == _pinnedHash)) {
        _thumbnails.insert(hash, image);
    }
    return image;
}

QImage ClipImageProvider::_full(const QString &hash, const QSize &requestedSize) {
    QByteArray bytes = _bytes(hash);
    if (bytes.isEmpty()) {
        return {};
    }
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    const QSize size = reader.size();
    // Scales only when both requested dimensions are smaller than the image. A 4000×3000 image
    // requested at 800×800 is decoded at 800×600, while a request smaller in only one dimension
    // gets full size.
    if (requestedSize.isValid() && size.isValid() && requestedSize.width() < size.width() &&
        requestedSize.height() < size.height()) {
        reader.setScaledSize(size.scaled(requestedSize, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    // The buffer drops its reference to the data before the bytes are wiped.
    buffer.close();
    buffer.setData(QByteArray());
    crypto::wipe(bytes);
    return image;
}

} // namespace dovrel

#include "clip_image_provider.moc"
