/*
 * LoopbackRoom::factory hands out LoopbackTransports that hold a guarded pointer back to the room.
 * A transport's send() queues the text into LoopbackRoom::receive, which parses it and answers
 * through deliver(), either to the sender or to every joined member, so each reply arrives as
 * messageReceived on a later event-loop turn. A transport becomes a member only by sending a join,
 * and stops being one through close() or dropAll(). Room and transports point at each other
 * through QPointer, so either may be destroyed first.
 */
#pragma once

// An in-process stand-in for the relay: transports made by a LoopbackRoom talk to it
// through queued calls, no sockets. It keeps one room's clips and answers as the real
// relay does (history on join, clip broadcast to every member, ack for a known resend,
// deleted, cleared), which is enough to run several controllers against each other in
// one test process.

#include "core/backend/json_writer.h"
#include "core/backend/relay_transport.h"
#include "core/models/timestamp.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <functional>
#include <memory>

namespace dovrel::test {

class LoopbackRoom;

class LoopbackTransport final : public RelayTransport {
    Q_OBJECT
public:
    explicit LoopbackTransport(LoopbackRoom *room)
        : _room(room) {}
    void send(const QString &text) override;
    QCoro::Task<> close() override;
    // Frames that arrive after the transport ended are discarded, so a test sees nothing from a
    // connection it already closed or lost.
    void deliver(const QString &frame) {
        if (!_ended) {
            Q_EMIT messageReceived(frame);
        }
    }
    // Emits failed at most once; a later drop() or close() on the same transport emits nothing
    // more.
    void drop() {
        if (!_ended) {
            _ended = true;
            Q_EMIT failed(QStringLiteral("dropped"));
        }
    }
    bool ended() const { return _ended; }

private:
    // Guarded so a transport that outlives its room stops forwarding sends instead of reaching a
    // deleted room.
    QPointer<LoopbackRoom> _room;
    bool _ended = false;
};

class LoopbackRoom : public QObject {
    Q_OBJECT
public:
    explicit LoopbackRoom(Clock clock = Timestamp::now)
        : _clock(std::move(clock)) {}

    /// A factory for WebSocketClipStore: every call opens a new connection.
    RelayTransportFactory factory() {
        return [self = QPointer<LoopbackRoom>(this)]() -> std::unique_ptr<RelayTransport> {
            auto transport = std::make_unique<LoopbackTransport>(self.data());
            // An offline or vanished room still returns a transport, but its failure is queued, so
            // the caller can connect its signals before failed arrives.
            if (!self || !self->online) {
                QMetaObject::invokeMethod(
                    transport.get(), [t = transport.get()] { t->drop(); }, Qt::QueuedConnection);
            }
            return transport;
        };
    }

    /// While false, new connections fail at once.
    bool online = true;
    /// Clips refused with "reject".
    std::function<bool(const QJsonObject &clip)> refuse;
    // Stored clips in arrival order, each with the room's timestamp inserted; a clip stored again
    // moves to the end.
    QList<QJsonObject> clips;
    // Counts every clip message, refused ones and acknowledged resends included.
    int clipMessages = 0;
    /// Clips answered by reference to a join that named them as held.
    int referencedClips = 0;

    /// Drops every connection, as a relay restart would.
    void dropAll() {
        // Members are copied and cleared first, so a drop handler that closes or rejoins changes
        // the fresh list, not the one being walked.
        const auto members = _members;
        _members.clear();
        for (const auto &member : members) {
            if (member) {
                member->drop();
            }
        }
    }

    void receive(LoopbackTransport *from, const QString &text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString type = message.value(u"type").toString();
        if (type == u"join") {
            // Only a join makes a transport a member; its clips are stored without it, but
            // broadcasts do not reach it.
            _members.append(from);
            // As the relay: up to 20 named clips it holds are answered by reference.
            QStringList held;
            for (const QJsonValue &hash : message.value(u"held").toArray()) {
                // Non-string entries are skipped and do not count toward the cap; of 25 string
                // hashes, the first 20 are kept.
                if (held.size() < 20 && hash.isString()) {
                    held.append(hash.toString());
                }
            }
            from->deliver(historyMessage(held));
        } else if (type == u"clip") {
            ++clipMessages;
            QJsonObject clip = message.value(u"clip").toObject();
            const QString hash = clip.value(u"hash").toString();
            // A refusal stores nothing, is answered only to the sender, and has already been
            // counted in clipMessages.
            if (refuse && refuse(clip)) {
                from->deliver(encode({{u"type", u"reject"}, {u"hash", hash}}));
                return;
            }
            const bool known = std::any_of(clips.begin(), clips.end(), [&](const QJsonObject &c) {
                return c.value(u"hash").toString() == hash;
            });
            // Only a resend of a stored hash gets a bare ack; a first send of a stored hash
            // replaces the stored copy and is broadcast again.
            if (message.value(u"resend").toBool() && known) {
                from->deliver(encode({{u"type", u"ack"}, {u"hash", hash}}));
                return;
            }
            // Removing any entry with the same hash before appending keeps one entry per hash.
            clips.erase(std::remove_if(clips.begin(), clips.end(),
                                       [&](const QJsonObject &c) {
                                           return c.value(u"hash").toString() == hash;
                                       }),
                        clips.end());
            Timestamp ts = _clock();
            // Timestamps strictly increase even if the clock stalls or goes back: if the clock
            // repeats the last value, the clip gets that value plus one microsecond.
            if (ts <= _last) {
                ts = _last + std::chrono::microseconds(1);
            }
            _last = ts;
            clip.insert(QStringLiteral("timestamp"), ts.toIso());
            clips.append(clip);
            QJsonObject out{{QStringLiteral("type"), QStringLiteral("clip")},
                            {QStringLiteral("clip"), clip}};
            // The sender is a member too, so it receives its own clip with the room's timestamp.
            broadcast(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact)));
        } else if (type == u"delete") {
            QJsonArray removed;
            for (const QJsonValue &hash : message.value(u"hashes").toArray()) {
                const auto before = clips.size();
                clips.erase(
                    std::remove_if(clips.begin(), clips.end(),
                                   [&](const QJsonObject &c) { return c.value(u"hash") == hash; }),
                    clips.end());
                // Only hashes that matched a stored clip are reported; the deleted reply still
                // goes to every member when none matched.
                if (clips.size() != before) {
                    removed.append(hash);
                }
            }
            QJsonObject out{{QStringLiteral("type"), QStringLiteral("deleted")},
                            {QStringLiteral("hashes"), removed}};
            broadcast(QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact)));
        } else if (type == u"clear") {
            clips.clear();
            broadcast(encode({{u"type", u"cleared"}}));
        }
    }

    void leave(LoopbackTransport *member) { _members.removeAll(member); }

private:
    static QString encode(std::initializer_list<std::pair<QStringView, QStringView>> members) {
        JsonWriter writer;
        writer.beginObject();
        for (const auto &[key, value] : members) {
            writer.member(key, value);
        }
        writer.endObject();
        return writer.take();
    }

    // Clips named as held shrink to hash, timestamp and a held flag, each one counted in
    // referencedClips; the others are sent whole, in stored order.
    QString historyMessage(const QStringList &held) {
        QJsonArray array;
        for (const QJsonObject &clip : clips) {
            if (held.contains(clip.value(u"hash").toString())) {
                ++referencedClips;
                array.append(QJsonObject{{QStringLiteral("hash"), clip.value(u"hash")},
                                         {QStringLiteral("timestamp"), clip.value(u"timestamp")},
                                         {QStringLiteral("held"), true}});
            } else {
                array.append(clip);
            }
        }
        QJsonObject out{{QStringLiteral("type"), QStringLiteral("history")},
                        {QStringLiteral("clips"), array}};
        return QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
    }

    void broadcast(const QString &frame) {
        // Copied so a member that closes while handling the frame does not change the list being
        // walked; entries of destroyed transports are skipped.
        const auto members = _members;
        for (const auto &member : members) {
            if (member) {
                member->deliver(frame);
            }
        }
    }

    Clock _clock;
    Timestamp _last;
    QList<QPointer<LoopbackTransport>> _members;
};

inline void LoopbackTransport::send(const QString &text) {
    // Answers never come from inside send(), as with a real connection.
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            // Checked when the queued call runs, so a send followed by close() or drop() before
            // the event loop turns never reaches the room.
            if (_room && !_ended) {
                _room->receive(this, text);
            }
        },
        Qt::QueuedConnection);
}

inline QCoro::Task<> LoopbackTransport::close() {
    // Leaves the room even after a drop, and emits finished only when the transport had not
    // already failed or finished.
    if (_room) {
        _room->leave(this);
    }
    if (!_ended) {
        _ended = true;
        Q_EMIT finished();
    }
    co_return;
}

} // namespace dovrel::test
