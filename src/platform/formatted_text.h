#pragma once

#include <QString>
#include <memory>

class QMimeData;

namespace dovrel {

/// A text as the clipboard offers it: plain, and as HTML when the copy has formatting.
struct CopiedText {
    QString text;
    /// Empty when the copy offers no HTML.
    QString html;
};

/// The text of a clipboard item. A copy that offers HTML and no plain text gets its plain
/// text made from the HTML (plainTextOfHtml), so a terminal has something to paste and
/// the fingerprint something to cover. Nothing for a null item.
[[nodiscard]] CopiedText readCopiedText(const QMimeData *data);

/// One clipboard item holding the text as text/plain and, when html is not empty, the
/// same text as text/html: a rich editor pastes the formatting, a terminal the text.
[[nodiscard]] std::unique_ptr<QMimeData> formattedTextData(const QString &text,
                                                           const QString &html);

} // namespace dovrel
