/*
 * Builds the short strings the history cards and previews show for a clip: relative times, sizes,
 * file titles, and whether a text gets the monospace face. Every function takes its inputs, the
 * current time included, as arguments and keeps no state. meta and the two preview headers are
 * assembled from rel, imageFormat, sizeKb and byteSize, with the parts joined by the same
 * middle-dot separator.
 */
#include "app/clip_format.h"

#include <QRegularExpression>
#include <QStringList>

namespace dovrel {

namespace {
// rel divides a duration's count by these two constants, which treats that count as microseconds.
constexpr qint64 microsPerMinute = 60'000'000;
constexpr qint64 microsPerHour = 3'600'000'000;
// The one separator that meta, textPreviewMeta and imagePreviewMeta place between their parts.
const QString dot = QStringLiteral(" · ");
} // namespace

QString ClipFormat::deviceKey(const HistoryItem &item) {
    return item.device.isEmpty() ? unknownDevice : item.device;
}

QString ClipFormat::rel(Timestamp time, Timestamp now) {
    const qint64 d = (now - time).count();
    // Integer division truncates toward zero, so anything in the future is "just now".
    const qint64 minutes = d / microsPerMinute;
    if (minutes < 1) {
        return QStringLiteral("just now");
    }
    if (minutes < 60) {
        return QString::number(minutes) + QLatin1Char('m');
    }
    // Hours are taken from the full duration, not from the rounded minutes. For example, 90
    // minutes is 5,400,000,000 units: 90 minutes fails the under-60 test, and 1 hour gives "1h".
    const qint64 hours = d / microsPerHour;
    if (hours < 24) {
        return QString::number(hours) + QLatin1Char('h');
    }
    const QTime clock = time.toLocalDateTime().time();
    // Converts to a 12-hour clock: hour 0 shows as 12, hour 12 as 12 and hour 13 as 1.
    const int hour12 = clock.hour() % 12 == 0 ? 12 : clock.hour() % 12;
    // The minute is padded to two digits, so 9:05 shows as "9:05 AM" rather than "9:5 AM".
    return QStringLiteral("%1:%2 %3")
        .arg(hour12)
        .arg(clock.minute(), 2, 10, QLatin1Char('0'))
        .arg(clock.hour() >= 12 ? QStringLiteral("PM") : QStringLiteral("AM"));
}

QString ClipFormat::imageFormat(const QString &mime) {
    return mime.contains(QStringLiteral("png")) ? QStringLiteral("PNG") : QStringLiteral("JPG");
}

qint64 ClipFormat::sizeKb(const HistoryItem &item) {
    // Adding 512 rounds to the nearest kilobyte: 1,535 bytes gives 1 KB and 1,536 bytes gives 2
    // KB.
    return (item.pictureSize() + 512) / 1024;
}

QString ClipFormat::meta(const HistoryItem &item, Timestamp now) {
    const QString r = rel(item.ts, now);
    if (item.isFile()) {
        qint64 total = 0;
        for (const ClipFile &file : item.files) {
            total += file.size;
        }
        const QString count = item.files.size() == 1
                                  ? QStringLiteral("1 file")
                                  : QStringLiteral("%1 files").arg(item.files.size());
        // With no files listed yet, only the time shows. Otherwise three files of 1,234,567 bytes
        // in total read "3 files · 1.2 MB · 5m".
        return item.files.isEmpty() ? r : count + dot + byteSize(total) + dot + r;
    }
    if (!item.isImage()) {
        // The card shows the plain text; the mark says the formatting goes along when it
        // is copied.
        return item.html.isEmpty() ? r : QStringLiteral("Formatted") + dot + r;
    }
    return imageFormat(item.mime) + dot + QString::number(sizeKb(item)) + QStringLiteral(" KB") +
           dot + r;
}

QString ClipFormat::fileNames(const QList<ClipFile> &files) {
    if (files.isEmpty()) {
        return QStringLiteral("Files");
    }
    constexpr qsizetype shown = 3;
    QStringList names;
    // Only the first three names are joined. Five files read "a, b, c and 2 more", while exactly
    // three give the bare list.
    for (qsizetype i = 0; i < files.size() && i < shown; ++i) {
        names.append(files.at(i).name);
    }
    const QString list = names.join(QStringLiteral(", "));
    return files.size() <= shown
               ? list
               : QStringLiteral("%1 and %2 more").arg(list).arg(files.size() - shown);
}

QString ClipFormat::byteSize(qint64 bytes) {
    // These units are powers of 1,000, unlike sizeKb, which uses 1,024.
    if (bytes < 1'000) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    if (bytes < 1'000'000) {
        // Rounds half up: 1,499 bytes gives 1 KB and 1,500 bytes gives 2 KB.
        return QStringLiteral("%1 KB").arg((bytes + 500) / 1'000);
    }
    return QStringLiteral("%1 MB").arg(double(bytes) / 1e6, 0, 'f', 1);
}

bool ClipFormat::looksLikeCode(const QString &text) {
    // Anchored, so the whole trimmed text must be digits and whitespace. The command pattern is
    // not anchored and matches a prefix anywhere in the line.
    static const QRegularExpression digits(QStringLiteral("^[\\d\\s]+$"));
    static const QRegularExpression command(
        QStringLiteral("(sudo |docker |git |npm |cd |\\$ |curl )"));
    const QString t = text.trimmed();
    // Trimming first means that a trailing newline or surrounding blanks neither count toward the
    // 60 units nor make the text multi-line.
    if (t.size() > 60 || t.contains(QLatin1Char('\n'))) {
        return false;
    }
    return digits.match(t).hasMatch() || command.match(t).hasMatch();
}

QString ClipFormat::textPreviewMeta(const HistoryItem &item, Timestamp now) {
    // Starts with a dot because the header follows the "TEXT" label. An empty device is left out
    // here rather than shown as unknownDevice. The character count is in UTF-16 units.
    QString out = QStringLiteral("· ");
    if (!item.device.isEmpty()) {
        out += item.device + dot;
    }
    return out + rel(item.ts, now) + dot + QString::number(item.text.size()) +
           QStringLiteral(" chars");
}

QString ClipFormat::imagePreviewMeta(const HistoryItem &item, Timestamp now) {
    QString out =
        imageFormat(item.mime) + dot + QString::number(sizeKb(item)) + QStringLiteral(" KB") + dot;
    if (!item.device.isEmpty()) {
        out += item.device + dot;
    }
    return out + rel(item.ts, now);
}

} // namespace dovrel
