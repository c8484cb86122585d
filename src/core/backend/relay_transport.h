#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace dovrel {

/// One connection to the relay that carries text frames.
///
/// The received frames arrive on messageReceived. The stream ends with exactly one of
/// failed (the connection broke, could not be opened, or carried a frame that is not
/// text) or finished (it was closed); nothing is emitted after that. Signals never come
/// from inside send(), and a listener may drop the transport (with deleteLater) from
/// any of them.
class RelayTransport : public QObject {
    Q_OBJECT
public:
    explicit RelayTransport(QObject *parent = nullptr);
    ~RelayTransport() override;

    /// Sends one text frame. Frames sent while the connection is still being opened
    /// go out, in order, once it is open.
    virtual void send(const QString &text) = 0;

    /// Closes the connection with a normal close and completes once it is closed.
    virtual QCoro::Task<> close() = 0;

signals:
    void messageReceived(const QString &text);
    void failed(const QString &reason);
    void finished();
};

/// Opens a new connection; called on every (re)connect.
using RelayTransportFactory = std::function<std::unique_ptr<RelayTransport>()>;

} // namespace dovrel
