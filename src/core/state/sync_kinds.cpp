/*
 * Reads and writes the per-kind switches and size limits in Preferences, and offers the size
 * choices with their labels. It decides whether each outgoing clip is sent, held or skipped, and
 * whether an incoming one is applied. read falls back to the SyncKinds defaults field by field, so
 * one unreadable entry leaves the others in force; write stores every field each time.
 */
#include "core/state/sync_kinds.h"

#include "core/models/clip_records.h"

#include <algorithm>

namespace dovrel::synckinds {

namespace {

bool readSwitch(Preferences &preferences, const QString &key) {
    const std::optional<QString> stored = preferences.getString(key);
    // Only the exact word "off" switches a kind off; a missing key, "on" or any other text reads
    // as on.
    return !stored || *stored != QLatin1String("off");
}

} // namespace

QList<qint64> imageLimitChoices() {
    return {SyncKinds::megabyte, 5 * SyncKinds::megabyte, 10 * SyncKinds::megabyte,
            25 * SyncKinds::megabyte, sendlimits::imageBytes};
}

QString formatLimit(qint64 bytes) {
    if (bytes >= sendlimits::imageBytes) {
        return QStringLiteral("Any size");
    }
    // Whole megabytes print without decimals: 5000000 gives "5 MB", while 1500000 gives "1.5 MB".
    if (bytes % SyncKinds::megabyte == 0) {
        return QStringLiteral("%1 MB").arg(bytes / SyncKinds::megabyte);
    }
    return QStringLiteral("%1 MB").arg(double(bytes) / SyncKinds::megabyte, 0, 'f', 1);
}

QList<qint64> fileLimitChoices() {
    return {SyncKinds::megabyte, 10 * SyncKinds::megabyte, 25 * SyncKinds::megabyte,
            sendlimits::fileBytes};
}

QString formatFileLimit(qint64 bytes) {
    // At or above the file maximum the label is "Any size"; below it, the megabyte text from
    // formatLimit.
    if (bytes >= sendlimits::fileBytes) {
        return QStringLiteral("Any size");
    }
    return formatLimit(bytes);
}

SyncKinds read(Preferences &preferences) {
    SyncKinds kinds;
    kinds.texts = readSwitch(preferences, textsKey);
    kinds.images = readSwitch(preferences, imagesKey);
    if (const std::optional<QString> stored = preferences.getString(imageLimitKey)) {
        bool ok = false;
        // Zero, negative or non-numeric text keeps the default. A larger value is cut to the
        // relay's cap: 999999999999 becomes sendlimits::imageBytes.
        const qint64 limit = stored->toLongLong(&ok);
        if (ok && limit > 0) {
            kinds.imageLimit = std::min(limit, sendlimits::imageBytes);
        }
    }
    if (const std::optional<QString> stored = preferences.getString(fileLimitKey)) {
        bool ok = false;
        const qint64 limit = stored->toLongLong(&ok);
        if (ok && limit > 0) {
            kinds.fileLimit = std::min(limit, sendlimits::fileBytes);
        }
    }
    return kinds;
}

void write(Preferences &preferences, const SyncKinds &kinds) {
    preferences.setString(textsKey, kinds.texts ? QStringLiteral("on") : QStringLiteral("off"));
    preferences.setString(imagesKey, kinds.images ? QStringLiteral("on") : QStringLiteral("off"));
    preferences.setString(imageLimitKey, QString::number(kinds.imageLimit));
    preferences.setString(fileLimitKey, QString::number(kinds.fileLimit));
}

Outgoing judgeOutgoing(const SyncKinds &kinds, const QString &kind, qint64 bytes) {
    // Files are checked first and have no on/off switch, only the size limit. Any kind that is
    // neither file nor image is judged as text.
    if (kind == clipkind::file) {
        return bytes > kinds.fileLimit ? Outgoing::Hold : Outgoing::Send;
    }
    if (kind == clipkind::image) {
        if (!kinds.images) {
            return Outgoing::Skip;
        }
        // A clip exactly at the limit still sends; only strictly more bytes are held.
        return bytes > kinds.imageLimit ? Outgoing::Hold : Outgoing::Send;
    }
    return kinds.texts ? Outgoing::Send : Outgoing::Skip;
}

bool applies(const SyncKinds &kinds, const QString &kind) {
    if (kind == clipkind::file) {
        return true;
    }
    // Limits govern only sending, so an incoming clip is judged by its switch alone, and files
    // always apply.
    return kind == clipkind::image ? kinds.images : kinds.texts;
}

QString heldNote(qint64 limit) {
    return QStringLiteral("Not sent: larger than %1.").arg(formatLimit(limit));
}

QString heldFilesNote(qint64 limit) {
    // Capping first means a stored limit above what one clip carries is shown as that maximum.
    return QStringLiteral("Not sent: larger than %1.")
        .arg(formatLimit(std::min(limit, sendlimits::fileBytes)));
}

} // namespace dovrel::synckinds
