#include "core/backend/websocket_clip_store.h"

#include "core/backend/json_writer.h"
#include "core/backend/relay_message.h"
#include "core/backend/threaded_relay_transport.h"
#include "core/backend/websocket_relay_transport.h"
#include "core/models/errors.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <qcoro/qcorofuture.h>

namespace dovrel {

namespace {

constexpr int initialBackoffMs = 500;
constexpr int maxBackoffMs = 15'000;

void timerSingleShot(std::chrono::milliseconds delay, std::function<void()> fire) {
    QTimer::singleShot(delay, std::move(fire));
}

/// The relay closes a first frame longer than this before reading it.
constexpr qsizetype maxJoinBytes = 1024;

QString encodeJoin(const QString &room, const QStringList &held) {
    JsonWriter w;
    w.beginObject().member(u"type", u"join").member(u"room", room);
    if (!held.isEmpty()) {
        w.key(u"held").beginArray();
        for (const QString &hash : held) {
            w.value(hash);
        }
        w.endArray();
    }
    return w.endObject().take();
}

QString encodeDelete(const QStringList &hashes, const QString &before) {
    JsonWriter w;
    w.beginObject().member(u"type", u"delete").key(u"hashes").beginArray();
    for (const QString &hash : hashes) {
        w.value(hash);
    }
    return w.endArray().member(u"before", before).endObject().take();
}

QString encodeClear(const QString &before) {
    return JsonWriter()
        .beginObject()
        .member(u"type", u"clear")
        .member(u"before", before)
        .endObject()
        .take();
}

} // namespace

WebSocketClipStore::WebSocketClipStore(QString room, RelayTransportFactory transportFactory,
                                       QObject *parent)
    : WebSocketClipStore(std::move(room), std::move(transportFactory), Options{}, parent) {}

WebSocketClipStore::WebSocketClipStore(QString room, RelayTransportFactory transportFactory,
                                       Options options, QObject *parent)
    : QObject(parent)
    , _room(std::move(room))
    , _transportFactory(std::move(transportFactory))
    , _options(std::move(options))
    , _spool(_options.spoolDir) {
    if (!_options.singleShot) {
        _options.singleShot = timerSingleShot;
    }
    if (!_options.clock) {
        _options.clock = &Timestamp::now;
    }
    _open();
}

WebSocketClipStore::~WebSocketClipStore() {
    if (_transport) {
        _transport->disconnect(this);
    }
}

std::unique_ptr<WebSocketClipStore> WebSocketClipStore::connectTo(const QUrl &relay, QString room) {
    return connectTo(relay, std::move(room), Options{});
}

std::unique_ptr<WebSocketClipStore> WebSocketClipStore::connectTo(const QUrl &relay, QString room,
                                                                  Options options) {
    return std::make_unique<WebSocketClipStore>(
        std::move(room),
        [relay]() -> std::unique_ptr<RelayTransport> {
            return std::make_unique<ThreadedRelayTransport>(
                [relay] { return std::make_unique<WebSocketRelayTransport>(relay); });
        },
        std::move(options));
}

void WebSocketClipStore::hold(HeldClips held) {
    _options.held = std::move(held);
    if (_closed || !_joinUnanswered || !_transport) {
        return;
    }
    QList<HeldClip> candidates;
    if (_options.held.list) {
        candidates = _options.held.list();
    }
    const QStringList named = heldclips::choose(std::move(candidates), _notHeld);
    if (std::all_of(named.cbegin(), named.cend(),
                    [this](const QString &hash) { return _named.contains(hash); })) {
        return;
    }
    // Nothing has come back on this connection: a join that names the clips costs less
    // than the whole room sent in full.
    _dropTransport();
    _open();
}

QCoro::Task<> WebSocketClipStore::append(EncryptedClip clip) {
    if (_closed || clip.ciphertext.size() > _options.maxCiphertextChars) {
        co_return;
    }
    // Members refuse a clip with over-long clear fields, and with it every history that
    // holds it: never send one. The name is only shown; a media type too long to be
    // one is no help to the receiver.
    if (clip.device.size() > cliplimits::device) {
        qsizetype keep = cliplimits::device;
        if (clip.device.at(keep - 1).isHighSurrogate()) {
            --keep;
        }
        clip.device.truncate(keep);
    }
    if (clip.mime.size() > cliplimits::mime) {
        clip.mime.clear();
    }
    ClipMap map = clip.toMap();
    const QString message = _encodeClip(map);
    const bool canSend = _isConnected && _transport;

    // The same content sent again replaces its old entry and moves to the end.
    _untrackUnacked(clip.hash);

    const qsizetype size = message.size();
    const bool oversized = size > _options.maxUnackedChars;
    if (oversized) {
        // Only one oversized clip is kept: it alone could exhaust the budget.
        if (_oversizedHash) {
            _untrackUnacked(*_oversizedHash);
        }
        _oversizedHash = clip.hash;
    }
    _unacked.append(Unacked{clip.hash, std::move(map), size, oversized, canSend});
    if (!oversized) {
        _unackedChars += size;
    }

    // Forget the oldest, never the clip just added.
    while (_unacked.size() >= 2 &&
           (_unacked.size() > _options.maxUnacked || _unackedChars > _options.maxUnackedChars)) {
        _untrackUnacked(_unacked.first().hash);
    }

    _publishUnackedCount();
    if (canSend) {
        _sendClipMessage(clip.hash, message);
    }
}

QCoro::Task<> WebSocketClipStore::deleteHashes(QStringList hashes) {
    if (_closed || hashes.isEmpty()) {
        co_return;
    }
    // Taken before the history changes: the relay deletes up to what this device saw.
    const QString before = _watermarkIso();
    for (const QString &hash : std::as_const(hashes)) {
        _untrackUnacked(hash);
    }
    const QSet<QString> doomed(hashes.cbegin(), hashes.cend());
    if (_clips.removeIf([&](const RemoteClip &c) { return doomed.contains(c.hash); }) > 0) {
        _emitHistory();
    }
    _send(encodeDelete(hashes, before));
}

QCoro::Task<> WebSocketClipStore::clearAll() {
    if (_closed) {
        co_return;
    }
    const QString before = _watermarkIso();
    _untrackAllUnacked();
    if (!_clips.isEmpty()) {
        _clips.clear();
        _emitHistory();
    }
    _send(encodeClear(before));
}

QCoro::Task<> WebSocketClipStore::close() {
    _closed = true;
    _isConnected = false;
    std::unique_ptr<RelayTransport> transport = std::move(_transport);
    if (!transport) {
        co_return;
    }
    transport->disconnect(this);
    // The transport lives in this frame until it is closed, even if the store goes first.
    co_await transport->close();
}

void WebSocketClipStore::_open() {
    std::unique_ptr<RelayTransport> transport = _transportFactory();
    if (!transport) {
        // Nothing to connect with this time; retry like a failed attempt.
        _onDrop();
        return;
    }
    _transport = std::move(transport);
    ++_connection;
    connect(_transport.get(), &RelayTransport::messageReceived, this,
            &WebSocketClipStore::_onMessage);
    connect(_transport.get(), &RelayTransport::failed, this, &WebSocketClipStore::_onDrop);
    connect(_transport.get(), &RelayTransport::finished, this, &WebSocketClipStore::_onDrop);
    connect(_transport.get(), &RelayTransport::sendProgress, this,
            &WebSocketClipStore::_onSendProgress);
    connect(_transport.get(), &RelayTransport::receiveProgress, this,
            &WebSocketClipStore::_onReceiveProgress);
    // Straight on the transport: the join is what makes the connection usable.
    _joinUnanswered = true;
    _transport->send(_join());
}

QString WebSocketClipStore::_join() {
    QList<HeldClip> candidates;
    for (const RemoteClip &clip : std::as_const(_clips)) {
        candidates.append(HeldClip{clip.hash, clip.ciphertextSize()});
    }
    if (_options.held.list) {
        candidates.append(_options.held.list());
    }
    QStringList named = heldclips::choose(std::move(candidates), _notHeld);
    QString join = encodeJoin(_room, named);
    // A longer join would be closed unread, by old relays and new: name fewer.
    while (!named.isEmpty() && join.toUtf8().size() > maxJoinBytes) {
        named.removeLast();
        join = encodeJoin(_room, named);
    }
    _named = QSet<QString>(named.cbegin(), named.cend());
    _namedOwn.clear();
    for (const RemoteClip &clip : std::as_const(_clips)) {
        if (_named.contains(clip.hash)) {
            _namedOwn.insert(clip.hash, clip);
        }
    }
    return join;
}

std::optional<RemoteClip> WebSocketClipStore::_findHeld(const QString &hash) const {
    if (const auto own = _namedOwn.constFind(hash); own != _namedOwn.cend()) {
        return *own;
    }
    if (_options.held.find) {
        return _options.held.find(hash);
    }
    return std::nullopt;
}

bool WebSocketClipStore::_rejoinWithout(const QStringList &missing) {
    // Only what this join named can be missed by this device; the list then shrinks
    // with every try, so the rejoins end.
    if (!std::all_of(missing.cbegin(), missing.cend(),
                     [this](const QString &hash) { return _named.contains(hash); })) {
        return false;
    }
    qInfo().noquote() << QStringLiteral(
                             "WebSocketClipStore: %1 clip(s) named as held are gone; joining again")
                             .arg(missing.size());
    for (const QString &hash : missing) {
        _notHeld.insert(hash);
    }
    _dropTransport();
    if (_isConnected) {
        _setConnected(false);
    }
    _open();
    return true;
}

void WebSocketClipStore::_onMessage(const QString &frame) {
    // Any frame shows the relay is reachable, even one we cannot read.
    _backoffMs = initialBackoffMs;
    if (std::exchange(_receiving, false)) {
        emit receiveEnded();
    }
    _joinUnanswered = false;
    _inbox.append(Inbound{_connection, frame});
    if (!_reading) {
        _readInbox();
    }
}

QCoro::Task<> WebSocketClipStore::_readInbox() {
    QPointer<WebSocketClipStore> self(this);
    _reading = true;
    while (!_inbox.isEmpty()) {
        Inbound next = _inbox.takeFirst();
        ReadFrame read;
        if (next.frame.size() < workerFrameChars) {
            read = _readFrame(next.frame, _options.maxHistoryClips, _spool,
                              [this](const QString &hash) { return _findHeld(hash); });
        } else {
            // Tens of megabytes of JSON take seconds to parse and copy: on a worker, so
            // the interface keeps moving. The frames after it wait, to keep their order.
            // The future is made apart from the co_await: GCC 12 destroys temporaries of
            // an awaited expression wrongly.
            QFuture<ReadFrame> reading =
                QtConcurrent::run(&WebSocketClipStore::_readFrameOnWorker, std::move(next.frame),
                                  _options.maxHistoryClips, _spool);
            read = co_await reading;
            if (!self) {
                co_return;
            }
            _findDeferred(read);
        }
        // A frame of a connection given up meanwhile is not this connection's answer.
        if (_closed || next.connection != _connection) {
            continue;
        }
        _take(std::move(read));
    }
    _reading = false;
}

WebSocketClipStore::ReadFrame
WebSocketClipStore::_readFrame(const QString &frame, qsizetype maxHistoryClips,
                               const ClipSpool &spool, const relaymessage::FindHeld &findHeld) {
    ReadFrame result;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(frame.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return result;
    }
    result.object = true;
    relaymessage::FindHeld find = findHeld;
    if (!find) {
        // The device's own copies are looked up by the store, on its thread: a stand-in
        // holds the relay's place and time until then.
        find = [&result](const QString &hash) {
            result.deferred.insert(hash);
            RemoteClip standIn;
            standIn.hash = hash;
            return std::optional<RemoteClip>(std::move(standIn));
        };
    }
    // Read everything first: one bad clip leaves the previous history untouched. Large
    // clips go to the spool as they are read, not once all of them are in memory.
    try {
        result.message = relaymessage::read(
            document.object(), maxHistoryClips,
            [&spool](RemoteClip clip) { return spool.spool(std::move(clip)); }, find);
    } catch (const Error &failure) {
        result.dropped = failure.message();
    }
    return result;
}

WebSocketClipStore::ReadFrame
WebSocketClipStore::_readFrameOnWorker(QString frame, qsizetype maxHistoryClips, ClipSpool spool) {
    return _readFrame(frame, maxHistoryClips, spool, {});
}

void WebSocketClipStore::_findDeferred(ReadFrame &read) const {
    auto *history = read.message ? std::get_if<relaymessage::History>(&*read.message) : nullptr;
    if (!history || read.deferred.isEmpty()) {
        return;
    }
    QList<RemoteClip> clips;
    clips.reserve(history->clips.size());
    for (RemoteClip &clip : history->clips) {
        if (!read.deferred.contains(clip.hash)) {
            clips.append(std::move(clip));
            continue;
        }
        std::optional<RemoteClip> held = _findHeld(clip.hash);
        if (!held || held->hash != clip.hash) {
            history->unresolved.append(clip.hash);
            continue;
        }
        // The relay's time is where the clip now stands; the rest is the sealed copy.
        held->ts = clip.ts;
        clips.append(_spool.spool(std::move(*held)));
    }
    history->clips = std::move(clips);
}

void WebSocketClipStore::_take(ReadFrame frame) {
    if (!frame.object) {
        return;
    }
    if (!frame.dropped.isEmpty()) {
        // A malformed message is dropped. The errors name members and limits, never
        // what the members hold.
        qWarning().noquote() << QStringLiteral("WebSocketClipStore: dropped a relay message: ") +
                                    frame.dropped;
    }
    std::optional<relaymessage::Message> read = std::move(frame.message);
    if (read) {
        if (const auto *history = std::get_if<relaymessage::History>(&*read);
            history && !history->unresolved.isEmpty()) {
            // Never a history with holes: the clips this device lost since it named them
            // come in full on a join that does not name them.
            if (_rejoinWithout(history->unresolved)) {
                return;
            }
            qWarning().noquote() << QStringLiteral("WebSocketClipStore: dropped a relay "
                                                   "message: a history refers to clips not "
                                                   "named as held");
            read.reset();
        }
    }

    const bool firstAfterJoin = !_isConnected;
    if (firstAfterJoin) {
        _setConnected(true);
    }
    if (read) {
        _act(std::move(*read));
    }
    if (firstAfterJoin) {
        _flushPending();
        _resendUnacked();
    }
}

void WebSocketClipStore::_act(relaymessage::Message read) {
    if (auto *history = std::get_if<relaymessage::History>(&read)) {
        _clips = std::move(history->clips);
        // What was left out of the join is in full in this history: held again.
        _notHeld.clear();
        _namedOwn.clear();
        const qsizetype dropped = history->listed - _clips.size() + _trimClips();
        // More than a room may hold: the relay is set up beyond what clients accept. It
        // would send the same at every join, so it is said once.
        if (dropped > 0 && !_toldOversizedHistory) {
            _toldOversizedHistory = true;
            qWarning().noquote()
                << QStringLiteral("WebSocketClipStore: kept the newest %1 of %2 clips of a history")
                       .arg(_clips.size())
                       .arg(history->listed);
        }
        _emitHistory();
        if (!_clips.isEmpty()) {
            _publish([this, current = _clips.last()] { emit incoming(current); });
        }
    } else if (const auto *stored = std::get_if<relaymessage::Clip>(&read)) {
        const RemoteClip &clip = stored->clip;
        _untrackUnacked(clip.hash);
        _clips.removeIf([&](const RemoteClip &c) { return c.hash == clip.hash; });
        _clips.append(clip);
        // The relay drops the oldest clips of a full room without saying so: forgetting
        // ours as new ones arrive is the steady state, not worth a line.
        (void)_trimClips();
        _emitHistory();
        _publish([this, clip] { emit incoming(clip); });
        _publish([this, hash = clip.hash] { emit settled(hash, true); });
    } else if (const auto *deleted = std::get_if<relaymessage::Deleted>(&read)) {
        for (const QString &hash : deleted->hashes) {
            _untrackUnacked(hash);
        }
        if (!deleted->hashes.isEmpty()) {
            const QSet<QString> gone(deleted->hashes.cbegin(), deleted->hashes.cend());
            _clips.removeIf([&](const RemoteClip &c) { return gone.contains(c.hash); });
            _emitHistory();
        }
        _publish([this, listed = deleted->hashes] { emit deletedInRoom(listed); });
    } else if (std::holds_alternative<relaymessage::Cleared>(read)) {
        _untrackAllUnacked();
        if (!_clips.isEmpty()) {
            _clips.clear();
            _emitHistory();
        }
        _publish([this] { emit clearedInRoom(); });
    } else if (const auto *settledClip = std::get_if<relaymessage::Settled>(&read)) {
        // A rejected clip is given up like a confirmed one: retrying would not help.
        _untrackUnacked(settledClip->hash);
        _publish([this, hash = settledClip->hash, accepted = settledClip->accepted] {
            emit settled(hash, accepted);
        });
    }
}

void WebSocketClipStore::_onDrop() {
    _dropTransport();
    if (_closed) {
        return;
    }
    _setConnected(false);
    const int delay = _backoffMs;
    _backoffMs = std::clamp(delay * 2, initialBackoffMs, maxBackoffMs);
    QPointer<WebSocketClipStore> self(this);
    _options.singleShot(std::chrono::milliseconds(delay), [self] {
        if (self && !self->_closed) {
            self->_open();
        }
    });
}

void WebSocketClipStore::_sendClipMessage(const QString &hash, const QString &message) {
    // Clip messages are ASCII (base64 and fingerprints), so their length in characters
    // is the frame size the transport measures its progress reports by.
    if (message.size() >= RelayTransport::progressFrameBytes) {
        _largeSent.append(hash);
    }
    _transport->send(message);
}

void WebSocketClipStore::_onSendProgress(qint64 written, qint64 size) {
    if (_largeSent.isEmpty()) {
        return;
    }
    const QString hash = written >= size ? _largeSent.takeFirst() : _largeSent.constFirst();
    emit sendProgress(hash, written, size);
}

void WebSocketClipStore::_onReceiveProgress(qint64 received) {
    _receiving = true;
    emit receiveProgress(received);
}

void WebSocketClipStore::_dropTransport() {
    _largeSent.clear();
    if (std::exchange(_receiving, false)) {
        emit receiveEnded();
    }
    if (!_transport) {
        return;
    }
    _transport->disconnect(this);
    // We may be inside one of its signals: let it finish before it goes.
    _transport.release()->deleteLater();
}

void WebSocketClipStore::_setConnected(bool value) {
    _isConnected = value;
    _publish([this, value] { emit connected(value); });
}

void WebSocketClipStore::_send(const QString &message) {
    if (_isConnected && _transport) {
        _transport->send(message);
        return;
    }
    if (_pending.size() >= _options.maxPending) {
        _pending.removeFirst();
    }
    _pending.append(message);
}

void WebSocketClipStore::_flushPending() {
    if (!_transport || _pending.isEmpty()) {
        return;
    }
    const QStringList messages = std::exchange(_pending, {});
    for (const QString &message : messages) {
        _transport->send(message);
    }
}

void WebSocketClipStore::_resendUnacked() {
    if (!_transport || _unacked.isEmpty()) {
        return;
    }
    QSet<QString> known;
    for (const RemoteClip &clip : std::as_const(_clips)) {
        known.insert(clip.hash);
    }
    QStringList hashes;
    hashes.reserve(_unacked.size());
    for (const Unacked &entry : std::as_const(_unacked)) {
        hashes.append(entry.hash);
    }
    for (const QString &hash : std::as_const(hashes)) {
        const auto entry = std::find_if(_unacked.begin(), _unacked.end(),
                                        [&](const Unacked &e) { return e.hash == hash; });
        if (entry == _unacked.end()) {
            continue;
        }
        // A clip that went out before and is now in the history is the relay's copy of
        // it. One that never went out cannot be: the same content in the history is an
        // older copy, and this one, made while offline, must still become the newest.
        if (entry->sent && known.contains(hash)) {
            _untrackUnacked(hash);
            continue;
        }
        _sendClipMessage(hash, _encodeClip(entry->clipMap, entry->sent));
        entry->sent = true;
    }
}

QString WebSocketClipStore::_encodeClip(const ClipMap &clipMap, bool resend) {
    JsonWriter w;
    w.beginObject().member(u"type", u"clip");
    if (resend) {
        // Tells the relay this may be a copy of a clip it already stored.
        w.member(u"resend", true);
    }
    w.key(u"clip").beginObject();
    for (const auto &[key, value] : clipMap) {
        w.member(key, value);
    }
    return w.endObject().endObject().take();
}

void WebSocketClipStore::_emitHistory() {
    _publish([this, snapshot = _clips] { emit history(snapshot); });
}

qsizetype WebSocketClipStore::_trimClips() {
    qsizetype chars = 0;
    for (const RemoteClip &clip : std::as_const(_clips)) {
        chars += clip.ciphertextSize();
    }
    // The last clip is the current one: it stays, whatever its size.
    qsizetype dropped = 0;
    while (_clips.size() > 1 &&
           (_clips.size() > _options.maxHistoryClips || chars > _options.maxHistoryChars)) {
        chars -= _clips.first().ciphertextSize();
        _clips.removeFirst();
        ++dropped;
    }
    return dropped;
}

void WebSocketClipStore::_untrackUnacked(QString hash) {
    const auto entry = std::find_if(_unacked.cbegin(), _unacked.cend(),
                                    [&](const Unacked &e) { return e.hash == hash; });
    if (entry != _unacked.cend()) {
        if (!entry->oversized) {
            _unackedChars -= entry->size;
        }
        _unacked.erase(entry);
    }
    if (_oversizedHash == hash) {
        _oversizedHash.reset();
    }
    _publishUnackedCount();
}

void WebSocketClipStore::_untrackAllUnacked() {
    _unacked.clear();
    _unackedChars = 0;
    _oversizedHash.reset();
    _publishUnackedCount();
}

void WebSocketClipStore::_publishUnackedCount() {
    const qsizetype count = _unacked.size();
    if (count == _publishedUnacked) {
        return;
    }
    _publishedUnacked = count;
    _publish([this, count] { emit unackedChanged(count); });
}

QString WebSocketClipStore::_watermarkIso() const {
    // The last clip in list order, not the newest stamp: that is what this device saw last.
    return _clips.isEmpty() ? _options.clock().toIso() : _clips.last().ts.toIso();
}

template <typename Emit>
void WebSocketClipStore::_publish(Emit emitSignal) {
    // Listeners hear about a step only after it is over, and never after close().
    QMetaObject::invokeMethod(
        this,
        [this, emitSignal = std::move(emitSignal)] {
            if (!_closed) {
                emitSignal();
            }
        },
        Qt::QueuedConnection);
}

} // namespace dovrel
