#include "platform/system_clipboard_writer.h"

#include "core/models/errors.h"

#include <QClipboard>
#include <QGuiApplication>

namespace dovrel {

QCoro::Task<> SystemClipboardWriter::setText(QString text) {
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) == nullptr) {
        throw Error(QStringLiteral("the clipboard needs a graphical session"));
    }
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    co_return;
}

} // namespace dovrel
