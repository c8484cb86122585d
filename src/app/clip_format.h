#pragma once

#include "core/models/clip_records.h"
#include "core/models/timestamp.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// The short texts the history list and the previews show for a clip. Pure functions of
/// their arguments; "now" is passed in so that the texts can be checked at any time.
class ClipFormat : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    /// The name a clip's group carries when the sending device gave none.
    static inline const QString unknownDevice = QStringLiteral("Unknown device");

    /// The key by which clips are grouped and groups collapsed: the device name, or
    /// "Unknown device" when it is empty.
    static QString deviceKey(const HistoryItem &item);

    /// How long ago `time` was: "just now" under a minute (and for future times), whole
    /// minutes ("5m") under an hour, whole hours ("23h") under a day, else the local
    /// clock time ("9:05 AM") without a date.
    static QString rel(Timestamp time, Timestamp now);

    /// "PNG" when the media type names PNG, "JPG" for anything else (also empty).
    static QString imageFormat(const QString &mime);
    /// The decoded image's size in kilobytes, rounded half away from zero; 0 without a
    /// picture.
    static qint64 sizeKb(const HistoryItem &item);

    /// The card's meta line: the relative time for a text, "PNG · 2 KB · 5m" for an image,
    /// "3 files · 1.2 MB · 5m" for a clip of files.
    static QString meta(const HistoryItem &item, Timestamp now);
    /// A clip of files' title: "a.pdf, b.txt, c.png and 2 more", the names as sent (shown
    /// as plain text); "Files" while the names are not known yet.
    static QString fileNames(const QList<ClipFile> &files);
    /// "340 KB", "1.2 MB": bytes in the units the cards use (1,000-based, as the limits say).
    static QString byteSize(qint64 bytes);

    /// Whether a text reads as a command or a number and is set in the monospace face:
    /// one trimmed line of at most 60 UTF-16 units that is only digits and blanks or
    /// holds one of the common shell prefixes followed by a blank.
    static bool looksLikeCode(const QString &text);

    /// The text preview's header after "TEXT": "· Laptop · 5m · 120 chars".
    static QString textPreviewMeta(const HistoryItem &item, Timestamp now);
    /// The image viewer's meta line: "PNG · 2 KB · Laptop · 5m".
    static QString imagePreviewMeta(const HistoryItem &item, Timestamp now);

    Q_INVOKABLE static bool isCode(const QString &text) { return looksLikeCode(text); }
    /// The relative time of a date-time against the system clock.
    Q_INVOKABLE static QString relative(const QDateTime &time) {
        return rel(Timestamp::fromDateTime(time), Timestamp::now());
    }
};

} // namespace dovrel
