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
#include <QSaveFile>
#include <QStandardPaths>

namespace dovrel {

namespace {

const QString suffix = QStringLiteral(".clip");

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
    QFile file(_path(hash));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QJsonObject map = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    if (const auto ts = Timestamp::parseIso(map.value(u"timestamp").toString())) {
        try {
            RemoteClip clip = RemoteClip::fromMap(map, *ts);
            if (clip.hash == hash) {
                return clip;
            }
        } catch (const Error &) {
        }
    }
    // Damaged: the relay sends the clip in full instead, and keep() writes it anew.
    QFile::remove(file.fileName());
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
            JsonWriter writer;
            writer.beginObject();
            for (const auto &[key, value] : clip.toMap()) {
                writer.member(key, value);
            }
            writer.member(u"timestamp", clip.ts.toIso()).endObject();
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly)) {
                continue;
            }
            file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            file.write(writer.take().toUtf8());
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
