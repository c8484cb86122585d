#include "platform/clipboard_sync.h"

#include "core/crypto/primitives.h"
#include "platform/file_clipboard.h"
#include "platform/formatted_text.h"
#include "platform/image_clipboard.h"
#include "platform/privacy.h"
#include "platform/system_clipboard.h"

#include <QFuture>
#include <QMimeData>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace dovrel {

ClipboardSync::ClipboardSync(Dependencies dependencies, QObject *parent)
    : QObject(parent)
    , _deps(std::move(dependencies)) {
    Q_ASSERT(_deps.clipboard && _deps.preferences && _deps.clock && _deps.sendText &&
             _deps.sendImage && _deps.sendFiles);
    _imageClipboard = std::make_unique<ImageClipboard>(*_deps.clipboard);
    _handledImageFp = _deps.preferences->getString(lastAppliedImageFpKey);
}

ClipboardSync::~ClipboardSync() = default;

void ClipboardSync::resume() {
    if (_watching) {
        return;
    }
    _watching = true;
    // While another program of this device had the clipboard, it sent and wrote what
    // this one never saw: a text equal to our last one may be new again.
    _lastText.reset();
    _lastFiles.reset();
    _expectOwnImageWrite = false;
    _handledImageFp = _deps.preferences->getString(lastAppliedImageFpKey);
}

void ClipboardSync::pause() {
    if (!_watching) {
        return;
    }
    _watching = false;
    ++_generation;
}

QCoro::Task<> ClipboardSync::onClipboardChanged() {
    QPointer<ClipboardSync> self(this);
    const int generation = _generation;
    const auto stillWatching = [&self, generation] {
        return self && self->_watching && self->_generation == generation;
    };
    if (!_watching || isConcealed(_deps.clipboard->mimeData())) {
        co_return;
    }
    // Files first: a file manager's copy also offers the paths as text, and may offer
    // a picture of an icon.
    if (std::optional<QStringList> files = fileclipboard::localFiles(_deps.clipboard->mimeData())) {
        _lastText.reset();
        if (files != _lastFiles) {
            _lastFiles = files;
            co_await _deps.sendFiles(std::move(*files));
        }
        co_return;
    }
    _lastFiles.reset();
    std::optional<QByteArray> bytes;
    try {
        bytes = co_await _imageClipboard->read();
    } catch (const std::exception &) {
        bytes.reset();
    }
    if (!stillWatching()) {
        co_return;
    }
    std::optional<QString> mime;
    if ((!bytes || bytes->isEmpty()) && _deps.nativeImage) {
        std::optional<SharedImage> shared = co_await _deps.nativeImage();
        if (!stillWatching()) {
            co_return;
        }
        if (shared) {
            bytes = std::move(shared->bytes);
            if (!shared->mime.isEmpty()) {
                mime = shared->mime;
            }
        }
    }
    if (!bytes || bytes->isEmpty()) {
        _expectOwnImageWrite = false;
        _setHandledImageFp(std::nullopt);
        CopiedText copied = readCopiedText(_deps.clipboard->mimeData());
        if (copied.text.isEmpty()) {
            copied.text = _deps.clipboard->text();
        }
        // Judged by its text alone, as its fingerprint is: a remote clip written here
        // comes back with the same text whatever the HTML reads as after the round trip.
        if (!copied.text.isEmpty() && copied.text != _lastText) {
            _lastText = copied.text;
            co_await _deps.sendText(std::move(copied.text), std::move(copied.html));
        }
        co_return;
    }

    _lastText.reset();
    const std::optional<QString> fp = co_await ImageClipboard::fingerprint(*bytes);
    if (!stillWatching()) {
        co_return;
    }
    const bool ownWrite = std::exchange(_expectOwnImageWrite, false);
    if (fp && fp == _handledImageFp) {
        co_return; // already handled: sent from here, or written here
    }
    if (ownWrite && !fp) {
        co_return;
    }
    _setHandledImageFp(fp);
    co_await _deps.sendImage(std::move(*bytes), std::move(mime));
}

QCoro::Task<> ClipboardSync::writeRemote(QString text, QString html, bool isImage,
                                         std::shared_ptr<const SealedPicture> sealed) {
    QPointer<ClipboardSync> self(this);
    // The bookkeeping comes before the write, so that the report the write causes finds
    // it in place.
    if (!isImage) {
        _lastText = text;
        try {
            if (html.isEmpty()) {
                _deps.clipboard->setText(text);
            } else {
                _deps.clipboard->setMimeData(formattedTextData(text, html));
            }
        } catch (const std::exception &) {
            // A failed clipboard write is skipped; the clip stays in the history.
        }
        co_return;
    }
    try {
        // Tens of megabytes of base64 take long enough to decode to be felt: on a
        // worker. The future is made apart from the co_await (GCC 12 destroys
        // temporaries of an awaited expression wrongly).
        QFuture<std::optional<QByteArray>> decoding =
            QtConcurrent::run(&ClipboardSync::_decodePicture, std::move(text));
        std::optional<QByteArray> decoded = co_await decoding;
        if (!self || !decoded) {
            co_return;
        }
        QByteArray bytes = std::move(*decoded);
        _imageQuietUntil = _deps.clock() + imageQuietTime;
        _expectOwnImageWrite = true;
        const std::optional<QString> fp = co_await ImageClipboard::fingerprint(bytes);
        if (!self) {
            co_return;
        }
        _setHandledImageFp(fp);
        co_await _imageClipboard->write(std::move(bytes), std::move(sealed));
    } catch (const std::exception &) {
        // An image that does not decode or cannot be written is skipped.
    }
}

std::optional<QByteArray> ClipboardSync::_decodePicture(QString text) {
    try {
        return crypto::decodeBase64Strict(text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

void ClipboardSync::writeFiles(const QStringList &paths) {
    // Before the write, so that the report it causes finds it in place.
    _lastFiles = paths;
    _lastText.reset();
    _deps.clipboard->setMimeData(fileclipboard::mimeDataFor(paths));
}

QCoro::Task<> ClipboardSync::writeImage(QByteArray bytes,
                                        std::shared_ptr<const SealedPicture> sealed) {
    QPointer<ClipboardSync> self(this);
    const std::optional<QString> fp = co_await ImageClipboard::fingerprint(bytes);
    if (!self) {
        co_return;
    }
    _setHandledImageFp(fp);
    co_await _imageClipboard->write(std::move(bytes), std::move(sealed));
}

void ClipboardSync::noteWrittenText(QString text) {
    _lastText = std::move(text);
}

QCoro::Task<bool> ClipboardSync::mayUploadImage(QByteArray bytes, bool fromQueue) {
    QPointer<ClipboardSync> self(this);
    if (!fromQueue) {
        co_return !(_imageQuietUntil && _deps.clock() < *_imageQuietUntil);
    }
    const std::optional<QString> fp = co_await ImageClipboard::fingerprint(std::move(bytes));
    co_return self && !(fp && fp == _handledImageFp);
}

void ClipboardSync::_setHandledImageFp(std::optional<QString> fp) {
    _handledImageFp = fp;
    if (fp) {
        _deps.preferences->setString(lastAppliedImageFpKey, *fp);
    } else {
        _deps.preferences->remove(lastAppliedImageFpKey);
    }
}

} // namespace dovrel
