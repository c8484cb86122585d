#pragma once

#include "core/backend/relay_transport.h"

#include <QThread>
#include <memory>

namespace dovrel {

/// Runs another transport on a thread of its own, so that reading, decoding and writing
/// the frames of a large clip (tens of megabytes) never holds up the thread that uses it.
///
/// The other transport is made, used and destroyed on that thread; its signals arrive
/// here queued, in order, with the same contract: nothing after failed or finished, and
/// this transport may be dropped from any of them. Frames given to send() go out in
/// order.
class ThreadedRelayTransport final : public RelayTransport {
    Q_OBJECT
public:
    /// make is called once, on the new thread.
    explicit ThreadedRelayTransport(const RelayTransportFactory &make, QObject *parent = nullptr);
    ~ThreadedRelayTransport() override;

    void send(const QString &text) override;
    QCoro::Task<> close() override;

private:
    QThread _thread;
    /// Lives on _thread: what work is handed to it through.
    std::unique_ptr<QObject> _anchor;
    /// Lives on _thread; null when make gave nothing.
    RelayTransport *_inner = nullptr;
};

} // namespace dovrel
