/*
 * Wraps the desktop's clipboard behind SystemClipboard, always in the Clipboard mode. The
 * constructor looks up the clipboard only when the running application is a QGuiApplication, and
 * forwards its dataChanged signal as changed. Without a clipboard, reads give null or empty text,
 * and writes throw Error before touching anything.
 */
#include "platform/system_clipboard.h"

#include "core/models/errors.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace dovrel {

SystemClipboard::SystemClipboard(QObject *parent)
    : QObject(parent) {}

SystemClipboard::~SystemClipboard() = default;

QtSystemClipboard::QtSystemClipboard(QObject *parent)
    : SystemClipboard(parent) {
    // A plain QCoreApplication has no clipboard, so _clipboard stays null there.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr) {
        _clipboard = QGuiApplication::clipboard();
    }
    if (_clipboard != nullptr) {
        connect(_clipboard, &QClipboard::dataChanged, this, &SystemClipboard::changed);
    }
}

QtSystemClipboard::~QtSystemClipboard() = default;

const QMimeData *QtSystemClipboard::mimeData() const {
    return _clipboard != nullptr ? _clipboard->mimeData(QClipboard::Clipboard) : nullptr;
}

void QtSystemClipboard::setMimeData(std::unique_ptr<QMimeData> data) {
    if (_clipboard == nullptr) {
        // Thrown before release, so the unique_ptr still owns the data and frees it.
        throw Error(QStringLiteral("The system clipboard is not available"));
    }
    // QClipboard takes ownership of the item.
    _clipboard->setMimeData(data.release(), QClipboard::Clipboard);
}

QString QtSystemClipboard::text() const {
    return _clipboard != nullptr ? _clipboard->text(QClipboard::Clipboard) : QString();
}

void QtSystemClipboard::setText(const QString &text) {
    if (_clipboard == nullptr) {
        throw Error(QStringLiteral("The system clipboard is not available"));
    }
    _clipboard->setText(text, QClipboard::Clipboard);
}

} // namespace dovrel
