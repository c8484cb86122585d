/*
 * Formats clipboard history for the terminal and as JSON. Text goes out as UTF-8 and is flushed on
 * every write. oneLine and shortLine turn any character a terminal would act on into visible
 * escapes. itemLine builds on them, together with relativeTime and byteSize, to make one history
 * line. itemJson writes the same item through JsonWriter, and imageMimeOf names an image type from
 * its leading bytes.
 */
#include "cli/output.h"

#include "core/backend/json_writer.h"

#include <QLocale>
#include <cstdio>

namespace dovrel::cli {

namespace {

void write(std::FILE *stream, const QString &text) {
    // Flushing after each write keeps standard output and standard error in the order they were
    // written when both reach one terminal.
    const QByteArray utf8 = text.toUtf8();
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stream);
    std::fflush(stream);
}

} // namespace

void writeOut(const QString &text) {
    write(stdout, text);
}

void writeErr(const QString &text) {
    write(stderr, text);
}

QString relativeTime(Timestamp ts, Timestamp now) {
    // The divisors show the count is in microseconds. A ts after now gives a negative count, so it
    // reads "just now". With integer division, 90 minutes gives minutes 90 and hours 1, so "1h
    // ago".
    const qint64 micros = (now - ts).count();
    const qint64 minutes = micros / 60'000'000;
    if (minutes < 1) {
        return QStringLiteral("just now");
    }
    if (minutes < 60) {
        return QStringLiteral("%1m ago").arg(minutes);
    }
    const qint64 hours = micros / 3'600'000'000;
    if (hours < 24) {
        return QStringLiteral("%1h ago").arg(hours);
    }
    // From 24 hours on, the absolute local time replaces the relative one.
    return ts.toLocalDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

namespace {

/// Characters a terminal would obey rather than show: control characters, the line and
/// paragraph separators, and the marks that reorder the text after them.
bool isControl(char16_t u) {
    // C0 controls, DEL and the C1 range, the two Unicode line and paragraph separators, and the
    // bidirectional embedding, override and isolate marks.
    return u < 0x20 || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029 ||
           (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
}

QString escaped(char16_t u) {
    return QStringLiteral("\\u%1").arg(int(u), 4, 16, QLatin1Char('0'));
}

} // namespace

QString oneLine(const QString &text) {
    QString line;
    line.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'\n') {
            line += QLatin1String("\\n");
        } else if (u == u'\r') {
            line += QLatin1String("\\r");
        } else if (u == u'\t') {
            line += QLatin1String("\\t");
        } else if (u == u'\\') {
            line += QLatin1String("\\\\");
        } else if (isControl(u)) {
            line += escaped(u);
        } else {
            line += c;
        }
    }
    return line;
}

QString shortLine(const QString &text, qsizetype maxChars) {
    QString line;
    qsizetype shown = 0;
    qsizetype i = 0;
    // shown counts visible characters rather than UTF-16 units: a surrogate pair, a CRLF and a
    // six-character escape each count once. For example, "a\r\nbcd" with maxChars 3 gives "a⏎b",
    // then "…" because i is 4 of 6.
    while (i < text.size() && shown < maxChars) {
        const char16_t u = text.at(i).unicode();
        if (u == u'\r' || u == u'\n') {
            line += QChar(u'\u23ce'); // ⏎
            // A Windows line break is one break.
            i += (u == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') ? 2 : 1;
        } else if (u == u'\t') {
            line += QLatin1Char(' ');
            ++i;
        } else if (isControl(u)) {
            line += escaped(u);
            ++i;
        } else if (QChar::isHighSurrogate(u) && i + 1 < text.size() &&
                   text.at(i + 1).isLowSurrogate()) {
            // Never cut between the halves of one character.
            line += text.mid(i, 2);
            i += 2;
        } else {
            line += text.at(i);
            ++i;
        }
        ++shown;
    }
    // The ellipsis is added only when input is left over, never merely because the limit was
    // reached.
    if (i < text.size()) {
        line += QChar(u'\u2026'); // …
    }
    return line;
}

QString byteSize(qsizetype bytes) {
    const QLocale c = QLocale::c();
    if (bytes < 1024) {
        QLocale grouped = c;
        // The C locale omits group separators by default; turning them back on makes 1023 read
        // "1,023 bytes".
        grouped.setNumberOptions(QLocale::DefaultNumberOptions);
        return QStringLiteral("%1 bytes").arg(grouped.toString(qlonglong(bytes)));
    }
    if (bytes < 1024 * 1024) {
        // Rounded to whole kilobytes: 1536 bytes gives 1.5, which rounds to "2 KB".
        return QStringLiteral("%1 KB").arg(qRound(double(bytes) / 1024.0));
    }
    // One decimal place: 3,565,159 bytes is 3.4 MB.
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

QString itemLine(const HistoryItem &item, Timestamp now, qsizetype maxTextChars) {
    const QString device =
        item.device.isEmpty() ? QStringLiteral("Unknown device") : oneLine(item.device);
    QString content;
    if (item.isFile()) {
        QStringList names;
        for (const ClipFile &file : item.files) {
            names.append(oneLine(file.name));
        }
        // Each name is escaped first, then the joined list is shortened as one text, and the total
        // size of all files follows.
        content = QStringLiteral("%1, %2").arg(
            shortLine(names.join(QStringLiteral(", ")), maxTextChars), byteSize(item.filesSize()));
    } else if (item.isImage()) {
        const QString mime = item.mime.isEmpty() ? QStringLiteral("image") : oneLine(item.mime);
        // A null bytes pointer is shown as "unreadable" instead of a size.
        content = item.bytes ? QStringLiteral("%1, %2").arg(mime, byteSize(item.bytes->size()))
                             : QStringLiteral("%1, unreadable").arg(mime);
    } else {
        content = shortLine(item.text, maxTextChars);
    }
    // The hash first, as it is: what 'dovrel-cli delete' takes, and easy to cut out.
    return QStringLiteral("%1 · %2 · %3 · %4 · %5")
        .arg(oneLine(item.hash), device, relativeTime(item.ts, now), oneLine(item.kind), content);
}

QString itemJson(const HistoryItem &item, bool withImages) {
    JsonWriter w;
    // Values are not passed through oneLine here, because the writer escapes them as JSON strings.
    w.beginObject()
        .member(u"hash", item.hash)
        .member(u"device", item.device)
        .member(u"kind", item.kind)
        .member(u"mime", item.mime)
        .member(u"ts", item.ts.toIso());
    if (item.isFile()) {
        // Names as sent: outside text, escaped by the writer; 'get --out' saves them under
        // safe names.
        w.key(u"files").beginArray();
        for (const ClipFile &file : item.files) {
            w.beginObject()
                .member(u"name", file.name)
                .key(u"size")
                .number(file.size)
                .member(u"folder", file.folder)
                .endObject();
        }
        w.endArray().key(u"size").number(item.filesSize());
        // A file item ends here, with neither text nor html.
        return w.endObject().take();
    }
    // When withImages is set but an image has no bytes, its plain text is written instead.
    if (!item.isImage() || withImages) {
        // An image is kept as its bytes; its text is their base64.
        w.member(u"text", item.isImage() && item.bytes ? QString::fromLatin1(item.bytes->toBase64())
                                                       : item.text);
    }
    if (!item.html.isEmpty()) {
        w.member(u"html", item.html);
    }
    return w.endObject().take();
}

QString imageMimeOf(const QByteArray &bytes) {
    if (bytes.startsWith("\x89PNG\r\n\x1a\n")) {
        return QStringLiteral("image/png");
    }
    if (bytes.startsWith("\xff\xd8\xff")) {
        return QStringLiteral("image/jpeg");
    }
    if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a")) {
        return QStringLiteral("image/gif");
    }
    if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") {
        return QStringLiteral("image/webp");
    }
    // The explicit length of 4 keeps the NUL byte inside the pattern, rather than letting it end a
    // C string.
    if (bytes.startsWith(QByteArray("II*\0", 4)) || bytes.startsWith(QByteArray("MM\0*", 4))) {
        return QStringLiteral("image/tiff");
    }
    // The minimum of 14 bytes keeps a short text that merely starts with "BM" from being taken as
    // a bitmap.
    if (bytes.size() >= 14 && bytes.startsWith("BM")) {
        return QStringLiteral("image/bmp");
    }
    return {};
}

} // namespace dovrel::cli
