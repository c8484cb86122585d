#pragma once

#include "core/backend/clip_spool.h"
#include "core/backend/held_clips.h"
#include "core/backend/relay_message.h"
#include "core/backend/relay_transport.h"
#include "core/models/clip_records.h"
#include "core/models/timestamp.h"

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace dovrel {

/// The room's client on the relay.
///
/// Joins the room on every new connection, keeps the room's history as the relay last
/// reported it (the ciphertexts of large clips spooled to files: the clips it hands out
/// read them back when they are opened), sends clips and keeps each one until the relay confirms it
/// (resending after a reconnect), holds deletions made while offline, and reconnects after every
/// drop with a delay that grows from 500 ms to 15 s and starts again at 500 ms once any
/// frame arrives.
///
/// history, incoming and connected are delivered after the step that produced them
/// (queued, never from inside a call on the store), and nothing is delivered once
/// close() has been called. Everything runs on the thread that made the store.
class WebSocketClipStore : public QObject {
    Q_OBJECT
public:
    /// Calls fire once, after delay, on the store's thread. The reconnect waits go
    /// through it so tests can run them by hand.
    using SingleShot =
        std::function<void(std::chrono::milliseconds delay, std::function<void()> fire)>;

    struct Options {
        /// Null: a QTimer single shot.
        SingleShot singleShot;
        /// Null: the system clock. Gives the watermark while the history is empty.
        Clock clock;
        /// Most unacknowledged clips kept.
        qsizetype maxUnacked = 30;
        /// Most characters of unacknowledged clip messages kept (32 Mi); a clip message
        /// longer than this is oversized.
        qsizetype maxUnackedChars = 33'554'432;
        /// Longest ciphertext append() accepts.
        qsizetype maxCiphertextChars = sendlimits::ciphertextChars;
        /// Most delete and clear messages held while offline.
        qsizetype maxPending = 200;
        /// Most clips kept of what the relay reports; past it the oldest in list order
        /// go. The relay drops a full room's oldest clip without telling its members, so
        /// in a long session the local list fills up to this bound and then forgets its
        /// oldest clip with every new one.
        qsizetype maxHistoryClips = relaylimits::roomClips + 14;
        /// Most ciphertext characters kept of what the relay reports, a full room's worth;
        /// past it the oldest in list order go.
        qsizetype maxHistoryChars = relaylimits::maxMessageBytes;
        /// Where the ciphertexts of large clips of the room are kept (see ClipSpool);
        /// empty: the user's cache location.
        QString spoolDir;
        /// Sealed clips the device holds besides the room's history this store last heard
        /// (a cache from an earlier run). Empty: only that history.
        HeldClips held;
    };

    /// Sets up the store and opens the first connection.
    WebSocketClipStore(QString room, RelayTransportFactory transportFactory,
                       QObject *parent = nullptr);
    WebSocketClipStore(QString room, RelayTransportFactory transportFactory, Options options,
                       QObject *parent = nullptr);
    ~WebSocketClipStore() override;

    /// A store whose connections are WebSocketRelayTransports to relay; it starts
    /// connecting at once.
    [[nodiscard]] static std::unique_ptr<WebSocketClipStore> connectTo(const QUrl &relay,
                                                                       QString room);
    [[nodiscard]] static std::unique_ptr<WebSocketClipStore>
    connectTo(const QUrl &relay, QString room, Options options);

    /// Sealed clips the device holds besides what this store heard (see Options::held).
    /// Used from the next join on; while the current join is unanswered it is made again
    /// at once with them.
    void hold(HeldClips held);

    /// True from the first well-formed message after a join until the next drop.
    bool isConnected() const { return _isConnected; }
    /// Clips sent or waiting to be sent that the relay has not confirmed.
    qsizetype unackedCount() const { return _unacked.size(); }
    /// Received frames are being read: a large one is read on a worker, and the frames
    /// after it wait for it.
    bool isReading() const { return _reading; }

    /// Sends the clip and tracks it until the relay confirms it. A clip whose
    /// ciphertext is longer than maxCiphertextChars is dropped.
    QCoro::Task<> append(EncryptedClip clip);
    /// Deletes these clips from the local history at once and in the room (now, or
    /// after the next join).
    QCoro::Task<> deleteHashes(QStringList hashes);
    /// Clears the local history at once and the room's (now, or after the next join).
    QCoro::Task<> clearAll();
    /// Stops for good: no reconnect, nothing published, the connection closed.
    QCoro::Task<> close();

signals:
    /// The whole history after every change, oldest first.
    void history(const QList<RemoteClip> &clips);
    /// Each live clip, and the last clip of each history the relay sends.
    void incoming(const RemoteClip &clip);
    /// True once per successful join, false at every drop and failed attempt.
    void connected(bool connected);
    /// The relay settled a clip: accepted by an "ack" or by a live "clip" broadcast with
    /// this hash (the relay sends every clip back to its sender as acknowledgement), or
    /// refused by a "reject".
    void settled(const QString &hash, bool accepted);
    /// The relay reported these clips deleted in the room ("deleted").
    void deletedInRoom(const QStringList &hashes);
    /// The relay reported the room cleared ("cleared").
    void clearedInRoom();
    /// The number of clips not yet confirmed changed (see unackedCount).
    void unackedChanged(qsizetype count);
    /// How much of a large clip's message has gone out to the relay; reported last with
    /// written equal to size, and not at all once the connection drops.
    void sendProgress(const QString &hash, qint64 written, qint64 size);
    /// A large message from the relay is arriving (its size is not known before it is all
    /// in); received is how much of it is here.
    void receiveProgress(qint64 received);
    /// The message whose arrival was reported is here, or the connection dropped.
    void receiveEnded();

private:
    struct Unacked {
        QString hash;
        ClipMap clipMap;
        /// Length of the clip message as first built, without "resend".
        qsizetype size = 0;
        bool oversized = false;
        bool sent = false;
    };

    void _open();
    [[nodiscard]] QString _join();
    [[nodiscard]] std::optional<RemoteClip> _findHeld(const QString &hash) const;
    [[nodiscard]] bool _rejoinWithout(const QStringList &missing);
    /// A frame from the relay, read.
    struct ReadFrame {
        /// The frame was a JSON object; anything else is ignored.
        bool object = false;
        std::optional<relaymessage::Message> message;
        /// Why a malformed message was dropped; names members and limits only.
        QString dropped;
        /// Held clips the history referred to that are still to be looked up here: the
        /// history holds stand-ins for them.
        QSet<QString> deferred;
    };
    /// A frame received and not read yet, with the connection it came on.
    struct Inbound {
        quint64 connection = 0;
        QString frame;
    };
    /// Frames from this length on are read on a worker.
    static constexpr qsizetype workerFrameChars = 256 * 1024;

    void _onMessage(const QString &frame);
    /// Reads the received frames in order, one at a time.
    QCoro::Task<> _readInbox();
    /// Reads one frame from itself alone, so it can run on a worker. Without findHeld
    /// the clips the relay sends by reference are left as stand-ins (see deferred).
    [[nodiscard]] static ReadFrame _readFrame(const QString &frame, qsizetype maxHistoryClips,
                                              const ClipSpool &spool,
                                              const relaymessage::FindHeld &findHeld);
    [[nodiscard]] static ReadFrame _readFrameOnWorker(QString frame, qsizetype maxHistoryClips,
                                                      ClipSpool spool);
    void _findDeferred(ReadFrame &read) const;
    void _take(ReadFrame frame);
    void _act(relaymessage::Message read);
    void _onDrop();
    void _setConnected(bool value);
    void _send(const QString &message);
    void _flushPending();
    void _resendUnacked();
    [[nodiscard]] static QString _encodeClip(const ClipMap &clipMap, bool resend = false);
    void _emitHistory();
    [[nodiscard]] qsizetype _trimClips();
    void _untrackUnacked(QString hash);
    void _untrackAllUnacked();
    void _publishUnackedCount();
    [[nodiscard]] QString _watermarkIso() const;
    void _dropTransport();
    /// Sends a clip message, noting it when its progress will be reported.
    void _sendClipMessage(const QString &hash, const QString &message);
    void _onSendProgress(qint64 written, qint64 size);
    void _onReceiveProgress(qint64 received);
    template <typename Emit>
    void _publish(Emit emitSignal);

    QString _room;
    RelayTransportFactory _transportFactory;
    Options _options;
    ClipSpool _spool;
    std::unique_ptr<RelayTransport> _transport;
    bool _closed = false;
    int _backoffMs = 500;
    QStringList _pending;
    /// Oldest first; every hash at most once.
    QList<Unacked> _unacked;
    qsizetype _unackedChars = 0;
    /// The count unackedChanged last reported.
    qsizetype _publishedUnacked = 0;
    std::optional<QString> _oversizedHash;
    QList<RemoteClip> _clips;
    bool _isConnected = false;
    /// Hashes of the large clip messages on the connection whose progress is reported,
    /// in the order they were sent.
    QStringList _largeSent;
    bool _receiving = false;
    QList<Inbound> _inbox;
    bool _reading = false;
    /// Counts the connections opened; frames of an earlier one are not read.
    quint64 _connection = 0;
    /// A history longer than the bounds has been reported in the log.
    bool _toldOversizedHistory = false;
    /// Nothing has arrived since the current join went out.
    bool _joinUnanswered = false;
    /// The fingerprints the current join named, and the clips of the history named among
    /// them, as they were when the join went out.
    QSet<QString> _named;
    QHash<QString, RemoteClip> _namedOwn;
    /// Named once but not found when the relay referred to them: left out of joins until
    /// the relay has sent them in full.
    QSet<QString> _notHeld;
};

} // namespace dovrel
