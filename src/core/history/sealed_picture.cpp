#include "core/history/sealed_picture.h"

#include "core/crypto/primitives.h"
#include "core/models/errors.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <openssl/crypto.h>
#include <optional>

namespace dovrel {

namespace {

/// What the worker made: the bytes, or what it threw.
struct Opened {
    QByteArray bytes;
    std::exception_ptr error;
};

/// Not a coroutine, so its capturing lambda lives outside any coroutine frame.
QFuture<Opened> openOnPool(std::shared_ptr<const SealedPicture> picture) {
    return QtConcurrent::run([picture = std::move(picture)] {
        Opened opened;
        try {
            opened.bytes = picture->open();
        } catch (...) {
            opened.error = std::current_exception();
        }
        // OpenSSL's per-thread state goes with the work, not with the pooled thread.
        OPENSSL_thread_stop();
        return opened;
    });
}

} // namespace

SealedPicture::SealedPicture(RemoteClip clip, std::shared_ptr<const CryptoBox> box, qsizetype size)
    : _clip(std::move(clip))
    , _box(std::move(box))
    , _size(size) {}

QByteArray SealedPicture::open() const {
    QString text = _box->openNow(_clip);
    // The base64 text is plaintext too: wiped on every way out.
    const struct Wipe {
        QString &text;
        ~Wipe() { crypto::wipe(text); }
    } wipe{text};
    return crypto::decodeBase64Strict(text);
}

// Here rather than with the rest of HistoryItem, so that the records need nothing of the
// history or the crypto box.
qsizetype HistoryItem::pictureSize() const {
    if (bytes) {
        return bytes->size();
    }
    return picture ? picture->size() : 0;
}

QCoro::Task<QByteArray> SealedPicture::openOnWorker(std::shared_ptr<const SealedPicture> picture) {
    Opened opened = co_await openOnPool(std::move(picture));
    if (opened.error) {
        std::rethrow_exception(opened.error);
    }
    co_return std::move(opened.bytes);
}

} // namespace dovrel
