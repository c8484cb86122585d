/*
 * Puts text on the desktop clipboard. When html is empty it sets plain text; otherwise it sets a
 * multi-format item built by formattedTextData. It never suspends, and without a QGuiApplication
 * it throws before touching the clipboard.
 */
#include "platform/system_clipboard_writer.h"

#include "core/models/errors.h"
#include "platform/formatted_text.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace dovrel {

QCoro::Task<> SystemClipboardWriter::setText(QString text, QString html) {
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr) {
        throw Error(QStringLiteral("the clipboard needs a graphical session"));
    }
    if (html.isEmpty()) {
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
        co_return;
    }
    // QClipboard takes the item.
    QGuiApplication::clipboard()->setMimeData(formattedTextData(text, html).release(),
                                              QClipboard::Clipboard);
    co_return;
}

} // namespace dovrel
