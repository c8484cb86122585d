#include "core/backend/threaded_relay_transport.h"

#include <QFuture>
#include <QPromise>
#include <qcoro/qcorofuture.h>

namespace dovrel {

namespace {

/// Closes the transport on its own thread and says so through the promise. A transport
/// destroyed first leaves the promise unfinished, which finishes it as cancelled: the
/// waiting side goes on either way.
QCoro::Task<> closeThenSay(RelayTransport *inner, std::shared_ptr<QPromise<void>> promise) {
    co_await inner->close();
    promise->finish();
}

} // namespace

ThreadedRelayTransport::ThreadedRelayTransport(const RelayTransportFactory &make, QObject *parent)
    : RelayTransport(parent)
    , _anchor(std::make_unique<QObject>()) {
    _thread.setObjectName(QStringLiteral("relay transport"));
    _anchor->moveToThread(&_thread);
    _thread.start();
    // Made and wired on the thread before its loop runs again: the transport starts
    // opening from there at once, and no signal may come before it is passed on.
    QMetaObject::invokeMethod(
        _anchor.get(),
        [this, &make] {
            _inner = make().release();
            if (!_inner) {
                return;
            }
            // Queued: the signals cross from the transport's thread to this one.
            connect(_inner, &RelayTransport::messageReceived, this,
                    &RelayTransport::messageReceived);
            connect(_inner, &RelayTransport::failed, this, &RelayTransport::failed);
            connect(_inner, &RelayTransport::finished, this, &RelayTransport::finished);
            connect(_inner, &RelayTransport::sendProgress, this, &RelayTransport::sendProgress);
            connect(_inner, &RelayTransport::receiveProgress, this,
                    &RelayTransport::receiveProgress);
        },
        Qt::BlockingQueuedConnection);
    if (!_inner) {
        // Nothing to connect with: the stream ends at once, as a failed opening would.
        QMetaObject::invokeMethod(
            this, [this] { emit failed(QStringLiteral("no connection could be made")); },
            Qt::QueuedConnection);
    }
}

ThreadedRelayTransport::~ThreadedRelayTransport() {
    if (_inner) {
        _inner->disconnect(this);
        QMetaObject::invokeMethod(
            _anchor.get(), [inner = _inner] { delete inner; }, Qt::BlockingQueuedConnection);
    }
    _thread.quit();
    _thread.wait();
    // The thread has ended: nothing can reach the anchor any more, so it goes here.
}

void ThreadedRelayTransport::send(const QString &text) {
    if (!_inner) {
        return;
    }
    // The text is shared, not copied; the frame is encoded and written on the thread.
    QMetaObject::invokeMethod(
        _inner, [inner = _inner, text] { inner->send(text); }, Qt::QueuedConnection);
}

QCoro::Task<> ThreadedRelayTransport::close() {
    if (!_inner) {
        co_return;
    }
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> closed = promise->future();
    promise->start();
    // The promise goes with the call alone: dropped unrun, it finishes as cancelled.
    QMetaObject::invokeMethod(
        _inner, [inner = _inner, promise = std::move(promise)] { closeThenSay(inner, promise); },
        Qt::QueuedConnection);
    co_await closed;
}

} // namespace dovrel
