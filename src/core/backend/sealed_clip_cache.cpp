#include "core/backend/sealed_clip_cache.h"

#include "core/backend/json_writer.h"
#include "core/backend/websocket_clip_store.h"
#include "core/models/errors.h"
#include "core/models/timestamp.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QSaveFile>
#include <QStandardPaths>

namespace dovrel {

namespace {

const QString suffix = QStringLiteral(".clip");
/// The first line of a file (every member but the ciphertext) is never longer.
constexpr qint64 maxHeaderBytes = 4096;

/// A held clip's ciphertext, read from its cache file only when the clip is opened.
class CachedCiphertext final : public SpooledCiphertext {
public:
    CachedCiphertext(std::shared_ptr<QFile> file, qint64 offset, qint64 size)
        : _file(std::move(file))
        , _offset(offset)
        , _size(size) {}

    QByteArray read() const override {
        const QMutexLocker lock(&_mutex);
        QByteArray text;
        if (_file->seek(_offset)) {
            text = _file->read(_size);
        }
        if (text.size() != _size) {
            throw Error(QStringLiteral("a cached ciphertext can no longer be read"));
        }
        return text;
    }
    qsizetype size() const override { return _size; }

private:
    std::shared_ptr<QFile> _file;
    qint64 _offset;
    qint64 _size;
    mutable QMutex _mutex;
};

/// The fingerprint a file name stands for, when it is one.
std::optional<QString> hashOfName(const QString &fileName) {
    if (!fileName.endsWith(suffix)) {
        return std::nullopt;
    }
    QString hash = fileName.chopped(suffix.size());
    hash.replace(u'-', u'+').replace(u'_', u'/').append(u'=');
    if (!heldclips::isHash(hash)) {
        return std::nullopt;
    }
    return hash;
}

} // namespace

SealedClipCache::SealedClipCache(QString dir, qint64 maxBytes)
    : _dir(std::move(dir))
    , _maxBytes(maxBytes) {}

SealedClipCache SealedClipCache::forRoom(const QString &root, const QString &roomToken) {
    const QByteArray digest =
        QCryptographicHash::hash(roomToken.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return SealedClipCache(root + u'/' + QString::fromLatin1(digest));
}

QString SealedClipCache::defaultRoot() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return data.isEmpty() ? QString() : data + QStringLiteral("/dovrel/held");
}

QString SealedClipCache::_path(const QString &hash) const {
    QString name = hash;
    name.replace(u'+', u'-').replace(u'/', u'_').remove(u'=');
    return _dir + u'/' + name + suffix;
}

HeldClips SealedClipCache::view() const {
    // A copy: the view may outlive this object.
    const SealedClipCache cache = *this;
    return HeldClips{
        [cache] {
            QList<HeldClip> held;
            const QFileInfoList files =
                QDir(cache._dir).entryInfoList({QStringLiteral("*.clip")}, QDir::Files);
            for (const QFileInfo &file : files) {
                if (const auto hash = hashOfName(file.fileName())) {
                    held.append(HeldClip{*hash, file.size()});
                }
            }
            return held;
        },
        [cache](const QString &hash) { return cache.find(hash); }};
}

std::optional<RemoteClip> SealedClipCache::find(const QString &hash) const {
    if (_dir.isEmpty() || !heldclips::isHash(hash)) {
        return std::nullopt;
    }
    auto file = std::make_shared<QFile>(_path(hash));
    if (!file->open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // Only the first line is read now: the ciphertext after it is read when the clip is
    // opened, from this open file (still there if the cache replaces or drops it).
    const QJsonObject header = QJsonDocument::fromJson(file->readLine(maxHeaderBytes)).object();
    const qint64 offset = file->pos();
    bool sized = false;
    const qint64 size = header.value(u"size").toString().toLongLong(&sized);
    if (const auto ts = Timestamp::parseIso(header.value(u"timestamp").toString());
        ts && sized && size >= 0 && offset + size == file->size()) {
        try {
            QJsonObject map = header;
            map.insert(u"ciphertext", QString());
            RemoteClip clip = RemoteClip::fromMap(map, *ts);
            if (clip.hash == hash) {
                clip.spooled = std::make_shared<CachedCiphertext>(std::move(file), offset, size);
                return clip;
            }
        } catch (const Error &) {
        }
    }
    // Damaged: the relay sends the clip in full instead, and keep() writes it anew.
    file->close();
    QFile::remove(_path(hash));
    return std::nullopt;
}

void SealedClipCache::keep(const QList<RemoteClip> &clips) const {
    if (_dir.isEmpty() || !QDir().mkpath(_dir)) {
        return;
    }
    QFile::setPermissions(_dir,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const RemoteClip &clip : clips) {
        if (clip.ciphertextSize() < heldclips::minSize || !heldclips::isHash(clip.hash)) {
            continue;
        }
        const QString path = _path(clip.hash);
        QFile held(path);
        // Shorter than its ciphertext: cut short, so written anew.
        if (held.exists() && held.size() > clip.ciphertextSize()) {
            // Held already: now among the newest, whatever its age on disk.
            if (held.open(QIODevice::ReadWrite)) {
                held.setFileTime(QDateTime::currentDateTimeUtc(),
                                 QFileDevice::FileModificationTime);
            }
            continue;
        }
        try {
            const QByteArray ciphertext = clip.sealedText();
            // The other members and the time on one line, the ciphertext after it as is.
            JsonWriter writer;
            writer.beginObject();
            for (const auto &[key, value] : clip.toMap()) {
                if (key != u"ciphertext") {
                    writer.member(key, value);
                }
            }
            writer.member(u"timestamp", clip.ts.toIso());
            writer.member(u"size", QString::number(ciphertext.size())).endObject();
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly)) {
                continue;
            }
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            file.write(writer.take().toUtf8() + '\n');
            file.write(ciphertext);
            file.commit();
        } catch (const Error &) {
            // Its spooled text is gone: nothing to keep.
        }
    }
    _trim();
}

void SealedClipCache::_trim() const {
    QFileInfoList files =
        QDir(_dir).entryInfoList({QStringLiteral("*.clip")}, QDir::Files, QDir::Time);
    qint64 total = 0;
    for (const QFileInfo &file : std::as_const(files)) {
        total += file.size();
        if (total > _maxBytes) {
            QFile::remove(file.filePath());
        }
    }
}

void SealedClipCache::wipe(const QString &root) {
    if (!root.isEmpty()) {
        QDir(root).removeRecursively();
    }
}

std::unique_ptr<WebSocketClipStore> connectWithSealedCache(const QUrl &relay, QString room,
                                                           const QString &root) {
    const SealedClipCache cache =
        root.isEmpty() ? SealedClipCache(QString()) : SealedClipCache::forRoom(root, room);
    WebSocketClipStore::Options options;
    options.held = cache.view();
    auto store = WebSocketClipStore::connectTo(relay, std::move(room), std::move(options));
    QObject::connect(store.get(), &WebSocketClipStore::history, store.get(),
                     [cache](const QList<RemoteClip> &clips) { cache.keep(clips); });
    return store;
}

} // namespace dovrel
