/*
 * Reads clipboard text as plain text plus HTML, deriving the plain text from the HTML when only
 * HTML is offered, and builds clipboard items carrying both forms.
 */
#include "platform/formatted_text.h"

#include "core/models/html_text.h"

#include <QMimeData>

namespace dovrel {

CopiedText readCopiedText(const QMimeData *data) {
    if (data == nullptr) {
        return {};
    }
    CopiedText copied{data->text(), data->hasHtml() ? data->html() : QString()};
    // Plain text that was offered is kept as it is, even when HTML is present.
    if (copied.text.isEmpty() && !copied.html.isEmpty()) {
        copied.text = plainTextOfHtml(copied.html);
    }
    return copied;
}

std::unique_ptr<QMimeData> formattedTextData(const QString &text, const QString &html) {
    auto data = std::make_unique<QMimeData>();
    data->setText(text);
    // An empty html leaves out the text/html format, so the item offers plain text alone.
    if (!html.isEmpty()) {
        data->setHtml(html);
    }
    return data;
}

} // namespace dovrel
