#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace dovrel {

/// Bounds on what a relay may rightly send of a room. Everything the client accepts from
/// a relay is bounded by these, with a margin.
namespace relaylimits {
/// Clips a relay may keep per room. Our relay keeps 25 by default, as many as the history
/// list shows; this leaves room for a relay configured to keep up to twice that.
inline constexpr qsizetype roomClips = 50;
/// Bytes of clips the relay keeps per room (128 MiB). A "history" message carries them all.
inline constexpr qint64 roomBytes = qint64(128) << 20;
/// The largest message: a full room's history and the little JSON around its clips.
inline constexpr qint64 maxMessageBytes = roomBytes + (qint64(1) << 20);
} // namespace relaylimits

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
    /// How much of a large frame sent with send() has gone out; frames go in the order
    /// they were sent, each reported last with written equal to its size. Only frames of
    /// progressFrameBytes and more are reported.
    void sendProgress(qint64 written, qint64 size);
    /// Bytes of a large incoming frame are arriving: received of them so far (its size is
    /// not known before it is all in). Only reported from progressFrameBytes on.
    void receiveProgress(qint64 received);

public:
    static constexpr qint64 progressFrameBytes = 1'000'000;
};

/// Opens a new connection; called on every (re)connect.
using RelayTransportFactory = std::function<std::unique_ptr<RelayTransport>()>;

} // namespace dovrel
