/*
 * Turns one parsed relay message into a Message variant, choosing the case by its "type" member.
 * Full clips are read with readClip and passed one by one through keep. History entries marked as
 * held are filled from findHeld. Malformed members of known types throw TypeError or FormatError.
 * Unknown types, and ack or reject without a string hash, become Other.
 */
#include "core/backend/relay_message.h"

#include "core/models/errors.h"
#include "core/models/timestamp.h"

#include <QJsonArray>
#include <QSet>
#include <algorithm>

namespace dovrel::relaymessage {

namespace {

Timestamp readTimestamp(const QJsonObject &map) {
    // A missing timestamp or one that is not a string throws TypeError; a string that does not
    // parse throws FormatError.
    const QJsonValue timestamp = map.value(QLatin1String("timestamp"));
    if (!timestamp.isString()) {
        throw TypeError(QStringLiteral("clip member \"timestamp\" must be a string"));
    }
    const std::optional<Timestamp> ts = Timestamp::parseIso(timestamp.toString());
    if (!ts) {
        throw FormatError(QStringLiteral("clip member \"timestamp\" is not an ISO-8601 time"));
    }
    return *ts;
}

} // namespace

RemoteClip readClip(const QJsonValue &value) {
    if (!value.isObject()) {
        throw TypeError(QStringLiteral("a clip must be an object"));
    }
    const QJsonObject map = value.toObject();
    return RemoteClip::fromMap(map, readTimestamp(map));
}

Message read(const QJsonObject &message, qsizetype maxHistoryClips, const KeepClip &keep,
             const FindHeld &findHeld) {
    // Without keep, each clip passes through unchanged.
    const auto kept = [&keep](RemoteClip clip) { return keep ? keep(std::move(clip)) : clip; };
    const QString type = message.value(QLatin1String("type")).toString();
    if (type == u"history") {
        const QJsonValue clipsValue = message.value(QLatin1String("clips"));
        if (!clipsValue.isArray()) {
            throw TypeError(QStringLiteral("history without a clips array"));
        }
        // Past the most a room can hold, only the newest (last) clips are even read.
        const QJsonArray clips = clipsValue.toArray();
        // With 60 clips listed and maxHistoryClips 50, first is 10 and entries 10 to 59 are read;
        // with 30 listed, first is 0.
        const qsizetype first = std::max<qsizetype>(0, clips.size() - maxHistoryClips);
        History history;
        history.listed = clips.size();
        history.clips.reserve(clips.size() - first);
        for (qsizetype i = first; i < clips.size(); ++i) {
            const QJsonValue entry = clips.at(i);
            // A non-object entry yields an empty map here, so it takes the full-clip path and
            // readClip throws TypeError for it.
            const QJsonObject map = entry.toObject();
            // Only a JSON true counts as held; "held": "true" or 1 is read as a full clip.
            if (map.value(QLatin1String("held")) != QJsonValue(true)) {
                history.clips.append(kept(readClip(entry)));
                continue;
            }
            const QJsonValue hash = map.value(QLatin1String("hash"));
            if (!hash.isString()) {
                throw TypeError(QStringLiteral("clip member \"hash\" must be a string"));
            }
            const Timestamp ts = readTimestamp(map);
            std::optional<RemoteClip> held = findHeld ? findHeld(hash.toString()) : std::nullopt;
            // A copy whose hash differs from the one asked for is treated as not held.
            if (!held || held->hash != hash.toString()) {
                history.unresolved.append(hash.toString());
                continue;
            }
            // The relay's time is where the clip now stands; the rest is the sealed copy.
            held->ts = ts;
            history.clips.append(kept(std::move(*held)));
        }
        return history;
    }
    if (type == u"clip") {
        return Clip{kept(readClip(message.value(QLatin1String("clip"))))};
    }
    if (type == u"deleted") {
        const QJsonValue hashesValue = message.value(QLatin1String("hashes"));
        QSet<QString> hashes;
        // Non-string entries are skipped and duplicates collapse in the set; a missing or null
        // "hashes" gives an empty Deleted.
        if (hashesValue.isArray()) {
            for (const QJsonValue &hash : hashesValue.toArray()) {
                if (hash.isString()) {
                    hashes.insert(hash.toString());
                }
            }
        } else if (!hashesValue.isUndefined() && !hashesValue.isNull()) {
            throw TypeError(QStringLiteral("deleted with hashes that are not an array"));
        }
        // The list takes the set's iteration order, hence no particular order.
        return Deleted{QStringList(hashes.cbegin(), hashes.cend())};
    }
    if (type == u"cleared") {
        return Cleared{};
    }
    if (type == u"ack" || type == u"reject") {
        const QJsonValue hash = message.value(QLatin1String("hash"));
        if (hash.isString()) {
            return Settled{hash.toString(), type == u"ack"};
        }
    }
    // Also reached by an ack or reject whose hash is not a string.
    return Other{};
}

} // namespace dovrel::relaymessage
