#pragma once

#include "core/models/clip_records.h"
#include "core/models/timestamp.h"

#include <QByteArray>
#include <QString>

namespace dovrel::cli {

/// Writes to standard output or standard error as UTF-8, at once.
void writeOut(const QString &text);
void writeErr(const QString &text);

/// A time relative to now: "just now", "5m ago", "3h ago", then the local date and time.
[[nodiscard]] QString relativeTime(Timestamp ts, Timestamp now);

/// A clip text on one terminal line: line breaks, tabs and every other control
/// character are shown as escapes, so a clip cannot move the cursor, recolour the
/// terminal or fake other lines.
[[nodiscard]] QString oneLine(const QString &text);

/// A clip text shortened for a list: at most maxChars characters on one line, line
/// breaks shown as ⏎, tabs as spaces, other control characters as escapes, and "…" when
/// something was left out.
[[nodiscard]] QString shortLine(const QString &text, qsizetype maxChars);

/// "1,536 bytes", "12 KB", "3.4 MB".
[[nodiscard]] QString byteSize(qsizetype bytes);

/// Characters of a clip text a history line shows.
inline constexpr qsizetype listTextChars = 100;

/// One history line: hash, device, relative time, kind, and the text (see shortLine) or
/// the image's media type and size.
[[nodiscard]] QString itemLine(const HistoryItem &item, Timestamp now,
                               qsizetype maxTextChars = listTextChars);

/// One compact JSON object: hash, device, kind, mime, ts (ISO-8601 UTC) and text (for
/// an image only when withImages).
[[nodiscard]] QString itemJson(const HistoryItem &item, bool withImages);

/// The media type of an image from its first bytes; empty when it is none of PNG,
/// JPEG, GIF, BMP, WebP or TIFF.
[[nodiscard]] QString imageMimeOf(const QByteArray &bytes);

} // namespace dovrel::cli
