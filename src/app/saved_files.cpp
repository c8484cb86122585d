/*
 * Stores, per room, the folder and file paths where this device saved each clip's files, as
 * compact JSON in the preferences store. The key is built from the history cache's key for the
 * same room. encode turns the map into an object keyed by clip hash, and decode checks that text
 * and rebuilds the map, throwing FormatError on any malformed part. read turns any thrown Error
 * into an empty map, and write drops the key when the map is empty.
 */
#include "app/saved_files.h"

#include "app/history_cache.h"
#include "core/models/errors.h"
#include "core/state/preferences.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace dovrel::savedfiles {

QString keyFor(const QString &roomToken) {
    // mid drops exactly this prefix's length from the cache key, so a cache key "dovrel.clips.X"
    // becomes "dovrel.savedFiles.X"; this relies on the cache key starting with that prefix.
    static const QString cachePrefix = QStringLiteral("dovrel.clips.");
    return QStringLiteral("dovrel.savedFiles.") +
           historycache::keyFor(roomToken).mid(cachePrefix.size());
}

QString encode(const Locations &locations) {
    QJsonObject object;
    for (auto it = locations.cbegin(); it != locations.cend(); ++it) {
        // Paths go in as an array, so the clip's order survives a round trip through decode.
        object.insert(it.key(), QJsonObject{{QStringLiteral("folder"), it->folder},
                                            {QStringLiteral("paths"),
                                             QJsonArray::fromStringList(it->paths)}});
    }
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

Locations decode(const QString &json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        throw FormatError(QStringLiteral("saved files are not a JSON object"));
    }
    Locations locations;
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // A value that is not an object becomes an empty object here, which then fails the check
        // below.
        const QJsonObject entry = it.value().toObject();
        const QJsonValue folder = entry.value(u"folder");
        const QJsonValue paths = entry.value(u"paths");
        // One bad entry rejects the whole text, not just that clip.
        if (!folder.isString() || folder.toString().isEmpty() || !paths.isArray()) {
            throw FormatError(QStringLiteral("saved files of a clip have no folder or paths"));
        }
        Location location{folder.toString(), {}};
        for (const QJsonValue &path : paths.toArray()) {
            if (!path.isString() || path.toString().isEmpty()) {
                throw FormatError(QStringLiteral("a saved file's path is not a text"));
            }
            location.paths.append(path.toString());
        }
        locations.insert(it.key(), location);
    }
    return locations;
}

Locations read(Preferences &preferences, const QString &key) {
    try {
        const std::optional<QString> stored = preferences.getString(key);
        // A missing key gives an empty map.
        return stored ? decode(*stored) : Locations();
    } catch (const Error &) {
        return {};
    }
}

void write(Preferences &preferences, const QString &key, const Locations &locations) {
    // Removing the key rather than storing "{}" leaves nothing behind for a room with no saved
    // files.
    if (locations.isEmpty()) {
        preferences.remove(key);
        return;
    }
    preferences.setString(key, encode(locations));
}

} // namespace dovrel::savedfiles
