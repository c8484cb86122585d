/*
 * Turns relay clips into the compact JSON array cached in the preferences store under a per-room
 * key, and back again. The selective encode keeps only clips matching items on screen and then
 * applies the size limit. decode fails as a whole on any bad element. held exposes the cache to a
 * join as two lazy readers, each rereading and decoding the store on every call.
 */
#include "app/history_cache.h"

#include "core/backend/json_writer.h"
#include "core/models/errors.h"
#include "core/state/preferences.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace dovrel::historycache {

QString keyFor(const QString &roomToken) {
    // Each UTF-8 byte is XORed in before the multiply; unsigned arithmetic wraps modulo 2^64 on
    // overflow.
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const char byte : roomToken.toUtf8()) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 0x100000001b3ULL;
    }
    // Base-16 output without padding, so a key's length varies with the leading zeros of the hash.
    return QStringLiteral("dovrel.clips.") + QString::number(hash, 16);
}

QString encode(const QList<RemoteClip> &clips) {
    JsonWriter writer;
    writer.beginArray();
    for (const RemoteClip &clip : clips) {
        // Oversized clips are skipped silently, and the rest keep their order.
        if (clip.ciphertextSize() > maxCachedCiphertext) {
            continue;
        }
        writer.beginObject();
        // The clip's own members are written first, then "ts" in ISO form, which decode requires.
        for (const auto &[key, value] : clip.toMap()) {
            writer.member(key, value);
        }
        writer.member(u"ts", clip.ts.toIso());
        writer.endObject();
    }
    writer.endArray();
    return writer.take();
}

QString encode(const QList<RemoteClip> &clips, const QList<HistoryItem> &shown) {
    // How many clips each shown (hash, time) still claims: equal clips each count once.
    QHash<std::pair<QString, qint64>, qsizetype> wanted;
    for (const HistoryItem &item : shown) {
        ++wanted[{item.hash, item.ts.micros()}];
    }
    QList<RemoteClip> behind;
    // At most one clip per shown item can be kept.
    behind.reserve(shown.size());
    for (const RemoteClip &clip : clips) {
        const auto left = wanted.find({clip.hash, clip.ts.micros()});
        if (left != wanted.end() && *left > 0) {
            --*left;
            behind.append(clip);
        }
    }
    return encode(behind);
}

QList<RemoteClip> decode(const QString &json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    // A parse error and valid JSON that is not an array both raise FormatError; nothing is
    // returned partially.
    if (error.error != QJsonParseError::NoError || !document.isArray()) {
        throw FormatError(QStringLiteral("history cache is not a JSON array"));
    }
    QList<RemoteClip> clips;
    const QJsonArray array = document.array();
    clips.reserve(array.size());
    for (const QJsonValue &element : array) {
        if (!element.isObject()) {
            throw TypeError(QStringLiteral("history cache element is not an object"));
        }
        const QJsonObject object = element.toObject();
        const QJsonValue ts = object.value(u"ts");
        // A "ts" that is not a string counts the same as one that fails to parse.
        const auto parsed = ts.isString() ? Timestamp::parseIso(ts.toString()) : std::nullopt;
        if (!parsed) {
            throw FormatError(QStringLiteral("history cache element has no valid \"ts\""));
        }
        // The parsed time is passed apart from the object's other members.
        clips.append(RemoteClip::fromMap(object, *parsed));
    }
    return clips;
}

namespace {

QList<RemoteClip> cachedClips(Preferences &preferences, const QString &key) {
    try {
        const std::optional<QString> cached = preferences.getString(key);
        // An absent key gives an empty list without parsing.
        return cached ? decode(*cached) : QList<RemoteClip>();
    } catch (const Error &) {
        // Unreadable or damaged: nothing held, so the relay sends everything in full.
        return {};
    }
}

} // namespace

HeldClips held(std::shared_ptr<Preferences> preferences, QString key) {
    // Both readers capture the store and key by value, keeping the store alive for as long as the
    // HeldClips lives.
    return HeldClips{[preferences, key] {
                         QList<HeldClip> out;
                         for (const RemoteClip &clip : cachedClips(*preferences, key)) {
                             // Lists each cached clip's hash and ciphertext size; duplicate hashes
                             // are kept.
                             out.append(HeldClip{clip.hash, clip.ciphertextSize()});
                         }
                         return out;
                     },
                     [preferences, key](const QString &hash) -> std::optional<RemoteClip> {
                         for (const RemoteClip &clip : cachedClips(*preferences, key)) {
                             // Returns the first cached clip with that hash.
                             if (clip.hash == hash) {
                                 return clip;
                             }
                         }
                         return std::nullopt;
                     }};
}

} // namespace dovrel::historycache
