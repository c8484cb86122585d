/*
 * Drives WebSocketClipStore through fake transports, hand-fired reconnect waits and a fixed clock,
 * and checks the frames it sends and the signals it publishes. The Harness builds the store with a
 * transport factory that records each FakeTransport. transport() is therefore the current
 * connection, and its sent list begins with that connection's join. settle() waits for any worker
 * read, delivers queued events and returns the connected, history and incoming events logged since
 * the last call. Helper functions build relay messages, HeldSource supplies held clips that tests
 * can remove between a join and its answer, and one test runs against a real QWebSocketServer
 * acting as a small relay.
 */
#include "core/backend/websocket_clip_store.h"
#include "support/log_capture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>
#include <memory>

using namespace dovrel;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

/// A connection the test drives by hand: it records what is sent and delivers frames,
/// failures and ends when told to.
class FakeTransport final : public RelayTransport {
    Q_OBJECT
public:
    // Every text passed to send, in order; index 0 is the join the store sends on each new
    // connection, which sentAfterJoin skips.
    QStringList sent;
    /// Counts the closes; the store lets go of the transport once it is closed.
    int *closes = nullptr;

    void send(const QString &text) override { sent.append(text); }
    QCoro::Task<> close() override {
        // Counted through the pointer because closeStopsReconnectingAndPublishing checks with a
        // QPointer that this object is gone afterwards.
        ++*closes;
        co_return;
    }

    // The store's sends happen inside this call, while its published signals arrive only when
    // events are processed, which is why tests read sent directly and read events through
    // settle().
    void receive(const QString &frame) { emit messageReceived(frame); }
    void receive(const QJsonObject &message) {
        // Serialises the object in compact form and delivers it as one text frame.
        receive(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
    }
    void fail() { emit failed(QStringLiteral("connection lost")); }
    // finished without failed is an orderly end; the backoff test shows the store schedules one
    // reconnect wait for it, just as for a failure.
    void end() { emit finished(); }

    /// What was sent after the join, decoded.
    QList<QJsonObject> sentAfterJoin() const {
        QList<QJsonObject> out;
        // Starts at 1 to skip the join; a frame that is not a JSON object decodes to an empty
        // object.
        for (qsizetype i = 1; i < sent.size(); ++i) {
            out.append(QJsonDocument::fromJson(sent[i].toUtf8()).object());
        }
        return out;
    }
};

/// Runs the store's reconnect waits by hand and records how long they were.
struct ManualTimers {
    // Each requested wait, in request order, so a backoff sequence can be compared as a whole.
    QList<std::chrono::milliseconds> delays;
    // Callbacks not yet run; nothing reconnects until fireAll.
    QList<std::function<void()>> waiting;

    // Hands the store a SingleShot that only records the wait and its callback; no real timer is
    // involved.
    WebSocketClipStore::SingleShot singleShot() {
        return [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            delays.append(delay);
            waiting.append(std::move(fire));
        };
    }
    void fireAll() {
        // The list is swapped out first, so a callback that schedules a new wait adds it to the
        // fresh list and it is not fired in this round.
        const auto due = std::exchange(waiting, {});
        for (const auto &fire : due) {
            fire();
        }
    }
};

// The room every join names; it appears verbatim in the expected join frame.
const QString room = QStringLiteral("cm9vbS10b2tlbi1mb3ItdGVzdHMtb25seS0xMjM0NTY3");

// ciphertextChars sets the ciphertext length, which drives the size budgets in unackedTracking;
// every other field is fixed.
EncryptedClip makeClip(const QString &hash, qsizetype ciphertextChars = 8) {
    return EncryptedClip(QString(ciphertextChars, u'c'), QStringLiteral("aXZpdml2aXZpdml2"), hash,
                         QStringLiteral("dev-abc123"), QStringLiteral("Laptop"), clipkind::text,
                         QString());
}

QJsonObject remoteJson(const QString &hash, const QString &timestamp) {
    // A clip as the relay lists it, with a 4-character ciphertext and a source and device that
    // differ from makeClip's.
    return QJsonObject{{QStringLiteral("ciphertext"), QStringLiteral("Y3Q=")},
                       {QStringLiteral("iv"), QStringLiteral("aXY=")},
                       {QStringLiteral("hash"), hash},
                       {QStringLiteral("source"), QStringLiteral("dev-zzz999")},
                       {QStringLiteral("device"), QStringLiteral("Phone")},
                       {QStringLiteral("kind"), QStringLiteral("text")},
                       {QStringLiteral("mime"), QString()},
                       {QStringLiteral("timestamp"), timestamp}};
}

/// "h1@2026-01-02T03:04:05.000001Z" entries, or just "h1" for a default time.
QJsonArray remoteArray(const QStringList &entries) {
    QJsonArray clips;
    int n = 0;
    for (const QString &entry : entries) {
        const qsizetype at = entry.indexOf(u'@');
        // Without '@', times count up one second from :01 in list order, so {"a","b"} gives
        // 03:04:01 and 03:04:02 and list order matches time order.
        const QString ts =
            at < 0 ? QStringLiteral("2026-01-02T03:04:%1.000000Z").arg(++n, 2, 10, QLatin1Char('0'))
                   : entry.mid(at + 1);
        // With no '@', left() is given the full length, so the whole entry becomes the hash.
        clips.append(remoteJson(entry.left(at < 0 ? entry.size() : at), ts));
    }
    return clips;
}

QJsonObject historyMessage(const QStringList &entries) {
    return {{QStringLiteral("type"), QStringLiteral("history")},
            {QStringLiteral("clips"), remoteArray(entries)}};
}

QJsonObject clipMessage(const QString &hash, const QString &timestamp) {
    return {{QStringLiteral("type"), QStringLiteral("clip")},
            {QStringLiteral("clip"), remoteJson(hash, timestamp)}};
}

// An empty member name leaves the second member out, giving just {"type": type}.
QJsonObject typed(const QString &type, const QString &member = {}, const QJsonValue &value = {}) {
    QJsonObject message{{QStringLiteral("type"), type}};
    if (!member.isEmpty()) {
        message.insert(member, value);
    }
    return message;
}

QStringList hashesOf(const QList<RemoteClip> &clips) {
    QStringList out;
    for (const RemoteClip &clip : clips) {
        out.append(clip.hash);
    }
    return out;
}

/// The hashes of the clip messages, with "!" after those flagged as resends.
QStringList clipSends(const QList<QJsonObject> &messages) {
    QStringList out;
    for (const QJsonObject &m : messages) {
        // Only clip messages count; deletes and clears in the same list are skipped, and a clip
        // "open" sent with resend:true yields "open!".
        if (m.value(QStringLiteral("type")).toString() == u"clip") {
            out.append(
                m.value(QStringLiteral("clip"))[QStringLiteral("hash")].toString() +
                (m.value(QStringLiteral("resend")).toBool() ? QStringLiteral("!") : QString()));
        }
    }
    return out;
}

/// A fingerprint of the form the relay accepts, distinct for each name.
QString fingerprint(const QString &name) {
    // Base64 of a SHA-256 digest is 44 characters, well inside the 64-character hash limit that
    // whatTheRelaySendsIsBounded checks.
    return QString::fromLatin1(
        QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toBase64());
}

/// A clip the device holds: its ciphertext is size characters long.
RemoteClip heldClip(const QString &name, qsizetype size, const QString &timestamp) {
    QJsonObject map = remoteJson(fingerprint(name), timestamp);
    // Ciphertext of 'h' and a "Held " device mark a clip that was filled from a held copy, as
    // opposed to one the relay sent in full.
    map.insert(u"ciphertext"_s, QString(size, u'h'));
    map.insert(u"device"_s, u"Held "_s + name);
    return RemoteClip::fromMap(map, *Timestamp::parseIso(timestamp));
}

/// A history whose entries are "name:size" (a clip in full with a ciphertext that long)
/// or "name:ref" (a reference to a held clip), stamped one second apart from 10:00:01.
QJsonObject historyByReference(const QStringList &entries) {
    QJsonArray clips;
    int n = 0;
    for (const QString &entry : entries) {
        // section(':', 1) takes everything after the first colon, so "image:70000" gives the name
        // "image" and the size "70000".
        const QString name = entry.section(u':', 0, 0);
        const QString what = entry.section(u':', 1);
        const QString ts = u"2026-01-02T10:00:%1.000000Z"_s.arg(++n, 2, 10, QLatin1Char('0'));
        // A reference carries only hash, timestamp and held:true; the store has to fill in the
        // rest from a held copy.
        if (what == u"ref") {
            clips.append(QJsonObject{
                {u"hash"_s, fingerprint(name)}, {u"timestamp"_s, ts}, {u"held"_s, true}});
        } else {
            QJsonObject clip = remoteJson(fingerprint(name), ts);
            // A full entry gets a ciphertext of 'f' as long as its size, so "first:2000" gives
            // 2000 characters that later checks can tell apart from the 'h' of held copies.
            clip.insert(u"ciphertext"_s, QString(what.toLongLong(), u'f'));
            clips.append(clip);
        }
    }
    return {{u"type"_s, u"history"_s}, {u"clips"_s, clips}};
}

/// The names a join lists as held, mapped back through names, in the join's order.
QStringList namedInJoin(const QString &join, const QStringList &names) {
    QStringList out;
    const QJsonObject object = QJsonDocument::fromJson(join.toUtf8()).object();
    for (const QJsonValue &hash : object.value(u"held"_s).toArray()) {
        // Maps each hash in the join's held array back to a test name by recomputing fingerprints;
        // a hash with no matching name is kept as it is.
        const auto name = std::find_if(names.cbegin(), names.cend(), [&](const QString &n) {
            return fingerprint(n) == hash.toString();
        });
        out.append(name == names.cend() ? hash.toString() : *name);
    }
    return out;
}

/// Held clips kept outside the store, as a cache would: removable between join and answer.
struct HeldSource {
    // The test may change this list at any time; both callbacks read it at each call, so clearing
    // it between a join and its answer is seen by the store.
    QList<RemoteClip> clips;
    HeldClips view() {
        // First callback: the hash and ciphertext size of each held clip, which the store ranks
        // when it builds a join.
        return HeldClips{[this] {
                             QList<HeldClip> out;
                             for (const RemoteClip &clip : std::as_const(clips)) {
                                 out.append(HeldClip{clip.hash, clip.ciphertextSize()});
                             }
                             return out;
                         },
                         [this](const QString &hash) -> std::optional<RemoteClip> {
                             for (const RemoteClip &clip : std::as_const(clips)) {
                                 if (clip.hash == hash) {
                                     return clip;
                                 }
                             }
                             return std::nullopt;
                         }};
    }
};

/// A store on fake transports, a manual timer and a fixed clock, with everything it
/// publishes written down in order of delivery.
class Harness {
public:
    // Options are taken by value so each test can set its limits; the timer and clock are always
    // replaced here.
    explicit Harness(WebSocketClipStore::Options options = {}) {
        options.singleShot = timers.singleShot();
        // The clock reads now at each call, so when no clip supplies a time the delete and clear
        // watermarks come from this fixed value.
        options.clock = [this] { return now; };
        store = std::make_unique<WebSocketClipStore>(
            room,
            [this]() -> std::unique_ptr<RelayTransport> {
                // Called for each connection, the first time during construction; the store owns
                // the transport, while transports keeps only QPointers so a released transport
                // reads as null.
                auto transport = std::make_unique<FakeTransport>();
                transport->closes = &closes;
                transports.append(transport.get());
                return transport;
            },
            std::move(options));
        // The store is the context object, so these lambdas go with it; events records every
        // published signal in delivery order, as "kind:detail".
        QObject::connect(store.get(), &WebSocketClipStore::connected, store.get(),
                         [this](bool value) {
                             events.append(u"connected:"_s + (value ? u"true"_s : u"false"_s));
                         });
        QObject::connect(store.get(), &WebSocketClipStore::history, store.get(),
                         [this](const QList<RemoteClip> &clips) {
                             events.append(u"history:"_s + hashesOf(clips).join(u','));
                         });
        QObject::connect(
            store.get(), &WebSocketClipStore::incoming, store.get(),
            [this](const RemoteClip &clip) { events.append(u"incoming:"_s + clip.hash); });
    }

    // The newest connection; earlier ones may already have been deleted.
    FakeTransport *transport() const { return transports.isEmpty() ? nullptr : transports.last(); }

    /// Lets queued deliveries happen and hands back what was published since last time.
    QStringList settle() {
        // A large frame is read on a worker; what it publishes comes after that.
        if (!QTest::qWaitFor([this] { return !store || !store->isReading(); }, 20'000)) {
            QTest::qFail("a frame was still being read", __FILE__, __LINE__);
        }
        // Delivers queued signals so they reach events before the list is handed over.
        QCoreApplication::processEvents();
        // Hands over and clears the log, so each call sees only what happened since the previous
        // one.
        return std::exchange(events, {});
    }

    /// Joins with an empty history and forgets what that published.
    void join(const QStringList &history = {}) {
        // Any well-formed object answers the join; a history is used so the store starts from a
        // known list.
        transport()->receive(historyMessage(history));
        settle();
    }

    /// Drops the current connection and opens the next one.
    void reconnect() {
        // fail() drops the connection and requests a wait; firing it creates the next transport,
        // which has sent its join, and the events of the drop are thrown away.
        transport()->fail();
        timers.fireAll();
        settle();
    }

    // Blocks on the coroutine, so the append and any send it makes have finished when this
    // returns.
    void append(const EncryptedClip &clip) { QCoro::waitFor(store->append(clip)); }

    ManualTimers timers;
    Timestamp now = Timestamp::fromMicros(1'767'323'045'123'456); // 2026-01-02T03:04:05.123456Z
    // QPointer so tests can see when the store has released a transport.
    QList<QPointer<FakeTransport>> transports;
    std::unique_ptr<WebSocketClipStore> store;
    QStringList events;
    int closes = 0;
};

} // namespace

// Each test builds its own Harness, so no state carries over from one test to the next.
class TestWebSocketClipStore : public QObject {
    Q_OBJECT
private slots:
    void joinIsTheFirstFrameAndAnyWellFormedAnswerJoins();
    void historyAfterJoinPublishesThenFlushesAndResends();
    void unconfirmedClipsAreResentAfterReconnect();
    void messagesHaveTheirMembersInOrder();
    void unackedTracking_data();
    void unackedTracking();
    void pendingDeletesKeepTheLast200InOrder();
    void watermark_data();
    void watermark();
    void deleteHashesChangesHistoryAtOnce();
    void receivedMessages_data();
    void receivedMessages();
    void badFirstMessageStillJoins();
    void whatTheRelaySendsIsBounded_data();
    void whatTheRelaySendsIsBounded();
    void fullRoomIsQuietAndAnOversizedHistoryIsToldOnce();
    void largeClipsAreKeptInFiles_data();
    void largeClipsAreKeptInFiles();
    void overlongClearFieldsAreNeverSent();
    void backoffDoublesToFifteenSecondsAndAnyFrameResetsIt();
    void closeStopsReconnectingAndPublishing();
    void roundTripWithRealServer();
    void joinNamesTheLargestHeldClips_data();
    void joinNamesTheLargestHeldClips();
    void referencesAreFilledFromHeldCopies_data();
    void referencesAreFilledFromHeldCopies();
    void largeFramesKeepTheirOrder();
    void aHeldCopyGoneBeforeTheAnswerIsFetchedAgain();
    void holdBeforeTheAnswerJoinsAgainNamingThem();
};

void TestWebSocketClipStore::joinIsTheFirstFrameAndAnyWellFormedAnswerJoins() {
    Harness h;
    QCOMPARE(h.transports.size(), 1);
    // The join goes out as soon as the transport exists, before any answer, with type first and
    // room second.
    QCOMPARE(h.transport()->sent,
             QStringList{QStringLiteral(R"({"type":"join","room":"%1"})").arg(room)});
    QVERIFY(!h.store->isConnected());

    // Text that is not JSON, and JSON that is not an object, does not count as the relay's answer.
    h.transport()->receive(QStringLiteral("not json"));
    h.transport()->receive(QStringLiteral("[1,2]"));
    QVERIFY(!h.store->isConnected());
    QVERIFY(h.settle().isEmpty());

    // An object of a type the store does not know is still the relay's answer.
    h.transport()->receive(typed(QStringLiteral("hello")));
    // isConnected is already true inside receive, before settle delivers the signal.
    QVERIFY(h.store->isConnected());
    QCOMPARE(h.settle(), QStringList{u"connected:true"_s});
    h.transport()->receive(typed(QStringLiteral("hello")));
    QVERIFY(h.settle().isEmpty()); // true only once per join
}

void TestWebSocketClipStore::historyAfterJoinPublishesThenFlushesAndResends() {
    Harness h;
    // Offline: one delete queued and two clips tracked, one of them a content the room
    // already holds from earlier.
    QCoro::waitFor(h.store->deleteHashes({u"gone"_s}));
    h.append(makeClip(u"new"_s));
    h.append(makeClip(u"h1"_s));
    QCOMPARE(h.transport()->sent.size(), 1); // only the join

    h.transport()->receive(historyMessage({u"h1"_s, u"h2"_s, u"h3"_s}));
    // Sent within the step, before any listener hears of the join. "h1" never went out,
    // so the room's "h1" is an older copy: it is sent as a new clip, to become the newest.
    const QList<QJsonObject> sent = h.transport()->sentAfterJoin();
    // Three frames: the queued delete first, then the two clips in append order.
    QCOMPARE(sent.size(), 3);
    QCOMPARE(sent[0].value(u"type"_s).toString(), u"delete"_s);
    QCOMPARE(clipSends(sent), (QStringList{u"new"_s, u"h1"_s}));
    QVERIFY(h.events.isEmpty());

    QCOMPARE(h.settle(),
             (QStringList{u"connected:true"_s, u"history:h1,h2,h3"_s, u"incoming:h3"_s}));

    // Both went out once and are unconfirmed: resends now. Once sent, a hash in the
    // history does settle its clip.
    h.reconnect();
    h.transport()->receive(historyMessage({u"h1"_s}));
    // "h1" went out and is in this history, so it is settled; "new" is not, so it is resent with
    // the flag.
    QCOMPARE(clipSends(h.transport()->sentAfterJoin()), QStringList{u"new!"_s});
}

void TestWebSocketClipStore::unconfirmedClipsAreResentAfterReconnect() {
    Harness h;
    h.join();
    // The count of unconfirmed clips, as last published.
    QSignalSpy counts(h.store.get(), &WebSocketClipStore::unackedChanged);
    // Gives -1 when unackedChanged has not fired since counts was last cleared.
    const auto published = [&] {
        h.settle();
        return counts.isEmpty() ? qsizetype(-1) : counts.last().at(0).value<qsizetype>();
    };
    for (const QString &hash : {u"acked"_s, u"rejected"_s, u"echoed"_s, u"open"_s}) {
        h.append(makeClip(hash));
    }
    // Four clips were sent and none has been confirmed yet.
    QCOMPARE(published(), 4);
    QCOMPARE(clipSends(h.transport()->sentAfterJoin()),
             (QStringList{u"acked"_s, u"rejected"_s, u"echoed"_s, u"open"_s}));
    // An ack, a reject and the relay's echo of a clip each settle one clip, which leaves only
    // "open".
    h.transport()->receive(typed(u"ack"_s, u"hash"_s, u"acked"_s));
    h.transport()->receive(typed(u"reject"_s, u"hash"_s, u"rejected"_s));
    h.transport()->receive(clipMessage(u"echoed"_s, u"2026-01-02T03:04:05Z"_s));
    QCOMPARE(published(), 1);
    QCOMPARE(h.store->unackedCount(), 1);

    h.transport()->end();
    QVERIFY(!h.store->isConnected());
    // An append while offline still counts: "open" and "offline" make 2.
    h.append(makeClip(u"offline"_s));
    QCOMPARE(published(), 2);
    // Firing the wait opens the next connection; the ack that follows is a well-formed object, so
    // it answers that join and starts the flush.
    h.timers.fireAll();
    h.transport()->receive(typed(u"ack"_s, u"hash"_s, 7)); // not a text: ignored
    // Sent before: flagged as a resend; never sent: a plain clip message.
    QCOMPARE(clipSends(h.transport()->sentAfterJoin()), (QStringList{u"open!"_s, u"offline"_s}));

    // Still unconfirmed at the next join: both are resends now.
    h.reconnect();
    h.transport()->receive(historyMessage({}));
    QCOMPARE(clipSends(h.transport()->sentAfterJoin()), (QStringList{u"open!"_s, u"offline!"_s}));
    QCOMPARE(published(), 2);

    // A clear settles everything at once.
    counts.clear();
    // One cleared message brings the count to 0 with a single signal.
    h.transport()->receive(typed(u"cleared"_s));
    QCOMPARE(published(), 0);
    QCOMPARE(counts.size(), 1);
}

void TestWebSocketClipStore::messagesHaveTheirMembersInOrder() {
    Harness h;
    h.join();
    // A device name with non-ASCII characters and quotes checks the escaping inside a sent clip.
    EncryptedClip clip(u"Y3Q="_s, u"aXY="_s, u"hash"_s, u"dev-abc123"_s, u"Küche \"1\""_s,
                       u"image"_s, u"image/png"_s);
    h.append(clip);
    const QString clipMembers =
        uR"("clip":{"ciphertext":"Y3Q=","iv":"aXY=","hash":"hash","source":"dev-abc123",)"
        uR"("device":"Küche \"1\"","kind":"image","mime":"image/png"}})"_s;
    // Clip members go out in a fixed order, and no timestamp member is sent.
    QCOMPARE(h.transport()->sent.mid(1), QStringList{uR"({"type":"clip",)"_s + clipMembers});

    h.reconnect();
    h.transport()->receive(historyMessage({}));
    // Both are sent at once because the store is connected; their before comes from the clock
    // because the history was empty.
    QCoro::waitFor(h.store->deleteHashes({u"a"_s, u"b"_s}));
    QCoro::waitFor(h.store->clearAll());
    QCOMPARE(
        h.transport()->sent.mid(1),
        (QStringList{
            uR"({"type":"clip","resend":true,)"_s + clipMembers,
            uR"({"type":"delete","hashes":["a","b"],"before":"2026-01-02T03:04:05.123456Z"})"_s,
            uR"({"type":"clear","before":"2026-01-02T03:04:05.123456Z"})"_s}));
}

void TestWebSocketClipStore::unackedTracking_data() {
    QTest::addColumn<qsizetype>("maxUnackedChars");
    QTest::addColumn<qsizetype>("maxCiphertextChars");
    QTest::addColumn<QStringList>("appended"); // "hash" or "hash:ciphertext length"
    QTest::addColumn<QStringList>("resent");

    // The length of a clip message built by makeClip with a ciphertext of 100 characters.
    const qsizetype msg100 =
        QStringLiteral(R"({"type":"clip","clip":{"ciphertext":"","iv":"aXZpdml2aXZpdml2",)"
                       R"("hash":"a","source":"dev-abc123","device":"Laptop","kind":"text",)"
                       R"("mime":""}})")
            .size() +
        100;
    // These are set explicitly on the Options, as the other limit in rows that test only one.
    const qsizetype defaultChars = 33'554'432;
    const qsizetype defaultCipher = 64'000'000;

    QStringList thirtyOne;
    for (int i = 1; i <= 31; ++i) {
        thirtyOne.append(u"c%1"_s.arg(i));
    }
    // Only the newest 30 are kept whatever their size, so c1 is dropped.
    QTest::newRow("31 clips keep the last 30")
        << defaultChars << defaultCipher << thirtyOne << thirtyOne.mid(1);
    QTest::newRow("a known hash replaces its entry and moves to the end")
        << defaultChars << defaultCipher << QStringList{u"a"_s, u"b"_s, u"a"_s}
        << QStringList{u"b"_s, u"a"_s};
    // With a budget of 2·msg100+50, two 100-character messages fit but three do not, so "a", the
    // oldest, is dropped.
    QTest::newRow("over the character budget the oldest go")
        << 2 * msg100 + 50 << defaultCipher << QStringList{u"a:100"_s, u"b:100"_s, u"c:100"_s}
        << QStringList{u"b"_s, u"c"_s};
    // A total equal to the budget stays, so the bound is inclusive.
    QTest::newRow("exactly the budget is kept")
        << 2 * msg100 << defaultCipher << QStringList{u"a:100"_s, u"b:100"_s}
        << QStringList{u"a"_s, u"b"_s};
    // "a" alone equals the budget and is kept as an ordinary entry, so adding "b" pushes "a" out.
    QTest::newRow("a message as long as the budget is not oversized")
        << msg100 << defaultCipher << QStringList{u"a:100"_s, u"b:1"_s} << QStringList{u"b"_s};
    // "big" alone exceeds the budget but is kept and not counted, so "a" and "b" (each msg100−50)
    // still fit beside it.
    QTest::newRow("an oversized clip does not count against the budget")
        << 2 * msg100 << defaultCipher << QStringList{u"big:1000"_s, u"a:50"_s, u"b:50"_s}
        << QStringList{u"big"_s, u"a"_s, u"b"_s};
    // At most one oversized clip is kept: "big2" displaces "big", and the two 50-character clips
    // still fit.
    QTest::newRow("a second oversized clip forgets the first")
        << 2 * msg100 << defaultCipher
        << QStringList{u"big:1000"_s, u"a:50"_s, u"big2:1000"_s, u"b:50"_s}
        << QStringList{u"a"_s, u"big2"_s, u"b"_s};
    // With a budget of msg100, "a:50" takes msg100−50 and "big:900" is oversized and uncounted, so
    // both remain.
    QTest::newRow("an oversized clip alone is kept")
        << msg100 << defaultCipher << QStringList{u"a:50"_s, u"big:900"_s}
        << QStringList{u"a"_s, u"big"_s};
    // With maxCiphertextChars at 100, a 101-character ciphertext is never tracked or sent, and one
    // of exactly 100 is kept.
    QTest::newRow("a too long ciphertext is dropped, a limit-long one kept")
        << defaultChars << qsizetype(100) << QStringList{u"long:101"_s, u"fits:100"_s}
        << QStringList{u"fits"_s};
}

void TestWebSocketClipStore::unackedTracking() {
    QFETCH(qsizetype, maxUnackedChars);
    QFETCH(qsizetype, maxCiphertextChars);
    QFETCH(QStringList, appended);
    QFETCH(QStringList, resent);

    WebSocketClipStore::Options options;
    options.maxUnackedChars = maxUnackedChars;
    options.maxCiphertextChars = maxCiphertextChars;
    Harness h(options);
    for (const QString &entry : appended) {
        const QStringList parts = entry.split(u':');
        // A default ciphertext of 8 characters when the entry gives no length.
        h.append(makeClip(parts[0], parts.size() > 1 ? parts[1].toLongLong() : 8));
    }
    // Every append comes before the join, so the join's flush shows exactly what tracking kept.
    h.transport()->receive(historyMessage({}));
    QCOMPARE(clipSends(h.transport()->sentAfterJoin()), resent);
}

void TestWebSocketClipStore::pendingDeletesKeepTheLast200InOrder() {
    Harness h;
    // 200 deletes plus one clear make 201 queued frames; only the last 200 are kept, so h1, the
    // first, is lost.
    for (int i = 1; i <= 200; ++i) {
        QCoro::waitFor(h.store->deleteHashes({u"h%1"_s.arg(i)}));
    }
    QCoro::waitFor(h.store->clearAll());
    QCoro::waitFor(h.store->deleteHashes({})); // nothing to delete: nothing queued
    QCOMPARE(h.transport()->sent.size(), 1);

    h.transport()->receive(historyMessage({}));
    const QList<QJsonObject> sent = h.transport()->sentAfterJoin();
    // 200 frames in queue order: h2 first, h200 at index 198 and the clear last.
    QCOMPARE(sent.size(), 200);
    QCOMPARE(sent.first()[u"hashes"_s].toArray(), QJsonArray{u"h2"_s});
    QCOMPARE(sent[198][u"hashes"_s].toArray(), QJsonArray{u"h200"_s});
    QCOMPARE(sent.last()[u"type"_s].toString(), u"clear"_s);

    // Flushed once: a later join sends nothing again.
    h.reconnect();
    h.transport()->receive(historyMessage({}));
    QVERIFY(h.transport()->sentAfterJoin().isEmpty());
}

void TestWebSocketClipStore::watermark_data() {
    QTest::addColumn<QList<QJsonObject>>("received");
    QTest::addColumn<QString>("before");

    using L = QList<QJsonObject>;
    // clang-format off
    QTest::newRow("empty history: the clock, microseconds kept")
        << L{historyMessage({})} << u"2026-01-02T03:04:05.123456Z"_s;
    QTest::newRow("milliseconds only when the microseconds are zero")
        << L{historyMessage({u"a@2026-03-04T05:06:07.890000Z"_s})} << u"2026-03-04T05:06:07.890Z"_s;
    QTest::newRow("no fraction at all still has milliseconds")
        << L{historyMessage({u"a@2026-03-04T05:06:07Z"_s})} << u"2026-03-04T05:06:07.000Z"_s;
    // The +02:00 offset is subtracted, so 01:00 on the 4th becomes 23:00 on the 3rd, with the
    // microseconds kept.
    QTest::newRow("converted to UTC")
        << L{historyMessage({u"a@2026-03-04T01:00:00.000001+02:00"_s})} << u"2026-03-03T23:00:00.000001Z"_s;
    // "b" arrives last, as a live clip, so its older time (.5 written as .500) is the watermark.
    QTest::newRow("the last in list order, not the newest")
        << L{historyMessage({u"a@2026-03-04T05:06:07.000100Z"_s}),
             clipMessage(u"b"_s, u"2026-01-01T00:00:00.5Z"_s)}
        << u"2026-01-01T00:00:00.500Z"_s;
    // After cleared no clip is left, so the fixed clock is used, as for an empty history.
    QTest::newRow("cleared history: the clock again")
        << L{historyMessage({u"a@2026-03-04T05:06:07Z"_s}), typed(u"cleared"_s)}
        << u"2026-01-02T03:04:05.123456Z"_s;
    // clang-format on
}

void TestWebSocketClipStore::watermark() {
    QFETCH(QList<QJsonObject>, received);
    QFETCH(QString, before);

    Harness h;
    // The first message answers the join; the rest are handled as an ordinary connected session.
    for (const QJsonObject &message : received) {
        h.transport()->receive(message);
    }
    // clearAll sends at once on the joined connection, so the last frame sent is that clear with
    // its before.
    QCoro::waitFor(h.store->clearAll());
    QCOMPARE(h.transport()->sentAfterJoin().last()[u"before"_s].toString(), before);
}

void TestWebSocketClipStore::deleteHashesChangesHistoryAtOnce() {
    Harness h;
    h.join({u"a@2026-01-01T00:00:01Z"_s, u"b@2026-01-01T00:00:02Z"_s});
    h.append(makeClip(u"mine"_s));
    // The connection is dropped so the deletes below are queued instead of sent.
    h.transport()->fail();
    h.settle();

    // The watermark is taken before the last clip goes.
    QCoro::waitFor(h.store->deleteHashes({u"b"_s, u"mine"_s}));
    // Removing "b" and "mine" publishes the shorter history at once, while offline.
    QCOMPARE(h.settle(), QStringList{u"history:a"_s});
    QCoro::waitFor(h.store->deleteHashes({u"unknown"_s}));
    QVERIFY(h.settle().isEmpty()); // nothing matched: nothing published

    // The next connection joins on any object, and the queued deletes are flushed then.
    h.timers.fireAll();
    h.transport()->receive(typed(u"hello"_s));
    const QList<QJsonObject> sent = h.transport()->sentAfterJoin();
    QCOMPARE(sent.size(), 2); // "mine" was deleted, so it is not resent
    QCOMPARE(sent[0][u"hashes"_s].toArray(), (QJsonArray{u"b"_s, u"mine"_s}));
    // The first delete has b's time, taken while b was still the last clip; the second has a's,
    // the last clip left.
    QCOMPARE(sent[0][u"before"_s].toString(), u"2026-01-01T00:00:02.000Z"_s);
    QCOMPARE(sent[1][u"before"_s].toString(), u"2026-01-01T00:00:01.000Z"_s);
}

void TestWebSocketClipStore::receivedMessages_data() {
    QTest::addColumn<QJsonObject>("message");
    QTest::addColumn<QStringList>("published");
    QTest::addColumn<QStringList>("resent"); // the unconfirmed "a" and "b" at the next join

    const QJsonObject noHashes = typed(u"deleted"_s);
    // Only text entries are used, so "h1" and "a" are deleted while 5 and null are skipped.
    QJsonObject mixedHashes =
        typed(u"deleted"_s, u"hashes"_s, QJsonArray{u"h1"_s, 5, QJsonValue(), u"a"_s});
    // The second clip's ciphertext becomes a number, which is enough to refuse the whole history.
    QJsonObject badClipInHistory = historyMessage({u"x"_s, u"y"_s});
    QJsonArray clips = badClipInHistory[u"clips"_s].toArray();
    QJsonObject bad = clips[1].toObject();
    bad[u"ciphertext"_s] = 5;
    clips[1] = bad;
    badClipInHistory[u"clips"_s] = clips;
    // A clip message whose clip has no timestamp member at all.
    QJsonObject noTimestamp = clipMessage(u"x"_s, {});
    QJsonObject inner = noTimestamp[u"clip"_s].toObject();
    inner.remove(u"timestamp"_s);
    noTimestamp[u"clip"_s] = inner;

    // "a" and "b" are appended after the join and never confirmed, so by default both are resent
    // with the flag.
    const QStringList both{u"a!"_s, u"b!"_s};
    // clang-format off
    QTest::newRow("clip replaces the same hash and goes last")
        << clipMessage(u"h1"_s, u"2026-01-02T00:00:00Z"_s)
        << QStringList{u"history:h2,h1"_s, u"incoming:h1"_s} << both;
    // The relay's clip with an unconfirmed hash settles it and is added after h1 and h2, so only
    // "b" is resent.
    QTest::newRow("clip confirms an unacknowledged clip")
        << clipMessage(u"a"_s, u"2026-01-02T00:00:00Z"_s)
        << QStringList{u"history:h1,h2,a"_s, u"incoming:a"_s} << QStringList{u"b!"_s};
    QTest::newRow("history replaces the list, its last clip is incoming")
        << historyMessage({u"x"_s, u"b"_s})
        << QStringList{u"history:x,b"_s, u"incoming:b"_s}
        << QStringList{u"a!"_s}; // "b" is in the history held at the next join
    QTest::newRow("empty history publishes the list only")
        << historyMessage({}) << QStringList{u"history:"_s} << both;
    QTest::newRow("deleted without hashes changes nothing")
        << noHashes << QStringList{} << both;
    QTest::newRow("deleted with null hashes changes nothing")
        << typed(u"deleted"_s, u"hashes"_s, QJsonValue()) << QStringList{} << both;
    // "a" is also untracked, so only "b" is resent, and "h1" leaves the history.
    QTest::newRow("deleted takes text entries, publishes, untracks")
        << mixedHashes << QStringList{u"history:h2"_s} << QStringList{u"b!"_s};
    // A relay delete publishes the unchanged list even when nothing matched, unlike deleteHashes,
    // which publishes only on a match.
    QTest::newRow("deleted publishes even when nothing matched")
        << typed(u"deleted"_s, u"hashes"_s, QJsonArray{u"zz"_s}) << QStringList{u"history:h1,h2"_s} << both;
    // cleared leaves nothing to resend.
    QTest::newRow("cleared empties history and untracks all")
        << typed(u"cleared"_s) << QStringList{u"history:"_s} << QStringList{};
    // A reject publishes nothing but stops tracking "a".
    QTest::newRow("reject gives the clip up")
        << typed(u"reject"_s, u"hash"_s, u"a"_s) << QStringList{} << QStringList{u"b!"_s};
    QTest::newRow("unknown type is ignored")
        << typed(u"news"_s, u"hash"_s, u"a"_s) << QStringList{} << both;
    // A message that fails to parse publishes nothing and leaves both the list and the tracking as
    // they were.
    QTest::newRow("history with one bad clip keeps the old history")
        << badClipInHistory << QStringList{} << both;
    QTest::newRow("history without a clips array")
        << typed(u"history"_s, u"clips"_s, u"x"_s) << QStringList{} << both;
    QTest::newRow("clip without timestamp")
        << noTimestamp << QStringList{} << both;
    QTest::newRow("clip with a timestamp that is not a time")
        << clipMessage(u"x"_s, u"yesterday"_s) << QStringList{} << both;
    QTest::newRow("clip that is not an object")
        << typed(u"clip"_s, u"clip"_s, u"x"_s) << QStringList{} << both;
    QTest::newRow("deleted with hashes that are not an array")
        << typed(u"deleted"_s, u"hashes"_s, u"a"_s) << QStringList{} << both;
    // clang-format on
}

void TestWebSocketClipStore::receivedMessages() {
    QFETCH(QJsonObject, message);
    QFETCH(QStringList, published);
    QFETCH(QStringList, resent);

    Harness h;
    h.join({u"h1"_s, u"h2"_s});
    h.append(makeClip(u"a"_s));
    h.append(makeClip(u"b"_s));
    h.transport()->receive(message);
    QCOMPARE(h.settle(), published);
    // No malformed message drops the connection.
    QVERIFY(h.store->isConnected());

    // What is still unconfirmed shows in what the next join resends.
    h.reconnect();
    // A plain object answers the new join, so the resends are exactly the clips still tracked.
    h.transport()->receive(typed(u"hello"_s));
    QCOMPARE(clipSends(h.transport()->sentAfterJoin()), resent);
}

void TestWebSocketClipStore::whatTheRelaySendsIsBounded_data() {
    QTest::addColumn<qsizetype>("maxHistoryClips");
    QTest::addColumn<qsizetype>("maxHistoryChars");
    QTest::addColumn<QJsonObject>("message"); // after a join with the history h1, h2
    QTest::addColumn<QStringList>("published");
    QTest::addColumn<QString>("diagnostic"); // a pattern; empty: nothing is logged

    // The store's default bounds, read from a default Options.
    const qsizetype clips = WebSocketClipStore::Options{}.maxHistoryClips;
    const qsizetype chars = WebSocketClipStore::Options{}.maxHistoryChars;
    // 1 << 20 is 1,048,576 characters.
    const QString megabyte(1 << 20, u'x');

    QJsonObject longDevice = clipMessage(u"h3"_s, u"2026-01-02T00:00:00Z"_s);
    QJsonObject clip = longDevice[u"clip"_s].toObject();
    clip[u"device"_s] = megabyte;
    longDevice[u"clip"_s] = clip;

    QJsonObject longHash = historyMessage({u"x"_s, u"y"_s});
    QJsonArray listed = longHash[u"clips"_s].toArray();
    QJsonObject second = listed[1].toObject();
    second[u"hash"_s] = megabyte;
    listed[1] = second;
    longHash[u"clips"_s] = listed;

    QStringList tenThousand;
    for (int i = 0; i < 10'000; ++i) {
        // Times rise by one microsecond per index, so c42 gets .000042 and c9999 is the newest.
        tenThousand.append(u"c%1@2026-01-02T03:04:05.%2Z"_s.arg(i).arg(i, 6, 10, QLatin1Char('0')));
    }
    QStringList newest;
    // The last maxHistoryClips names in order, which the trimmed history must equal.
    for (int i = 10'000 - int(clips); i < 10'000; ++i) {
        newest.append(u"c%1"_s.arg(i));
    }

    QJsonObject bigClip = clipMessage(u"h3"_s, u"2026-01-02T00:00:00Z"_s);
    clip = bigClip[u"clip"_s].toObject();
    // A 100-character ciphertext on its own exceeds the 8-character bound of its row.
    clip[u"ciphertext"_s] = QString(100, u'A');
    bigClip[u"clip"_s] = clip;

    // Every expected log line starts with this prefix; the patterns are anchored at both ends.
    const QString dropped = u"^WebSocketClipStore: dropped a relay message: "_s;
    // Every ciphertext here is 4 characters long.
    // clang-format off
    QTest::newRow("a clip with a 1 MB device name is dropped")
        << clips << chars << longDevice << QStringList{}
        << dropped + uR"(clip member "device" is longer than 255 characters$)"_s;
    QTest::newRow("a history with a 1 MB hash is dropped")
        << clips << chars << longHash << QStringList{}
        << dropped + uR"(clip member "hash" is longer than 64 characters$)"_s;
    QTest::newRow("a history of 10,000 clips keeps the newest")
        << clips << chars << historyMessage(tenThousand)
        << QStringList{u"history:"_s + newest.join(u','), u"incoming:c9999"_s}
        << u"^WebSocketClipStore: kept the newest %1 of 10000 clips of a history$"_s.arg(clips);
    // With a bound of 8 and 4-character ciphertexts, two clips fit but three do not, so "x" goes.
    QTest::newRow("a history past the character bound keeps the newest")
        << clips << qsizetype(8) << historyMessage({u"x"_s, u"y"_s, u"z"_s})
        << QStringList{u"history:y,z"_s, u"incoming:z"_s}
        << u"^WebSocketClipStore: kept the newest 2 of 3 clips of a history$"_s;
    // The relay drops a full room's oldest clips without a word, so forgetting them here
    // as new ones arrive is normal and goes unlogged.
    QTest::newRow("a live clip past the clip bound forgets the oldest")
        << qsizetype(2) << chars << clipMessage(u"h3"_s, u"2026-01-02T00:00:00Z"_s)
        << QStringList{u"history:h2,h3"_s, u"incoming:h3"_s} << QString();
    // h1, h2 and h3 total 12 characters against a bound of 8, so h1 is forgotten and 8 remain.
    QTest::newRow("a live clip past the character bound forgets the oldest")
        << clips << qsizetype(8) << clipMessage(u"h3"_s, u"2026-01-02T00:00:00Z"_s)
        << QStringList{u"history:h2,h3"_s, u"incoming:h3"_s} << QString();
    // h3's 100 characters exceed the bound alone; it is kept and both older clips go.
    QTest::newRow("the current clip stays, whatever its size")
        << clips << qsizetype(8) << bigClip
        << QStringList{u"history:h3"_s, u"incoming:h3"_s} << QString();
    // clang-format on
}

void TestWebSocketClipStore::whatTheRelaySendsIsBounded() {
    QFETCH(qsizetype, maxHistoryClips);
    QFETCH(qsizetype, maxHistoryChars);
    QFETCH(QJsonObject, message);
    QFETCH(QStringList, published);
    QFETCH(QString, diagnostic);

    WebSocketClipStore::Options options;
    options.maxHistoryClips = maxHistoryClips;
    options.maxHistoryChars = maxHistoryChars;
    Harness h(options);
    h.join({u"h1"_s, u"h2"_s});
    // Captures log lines only from here on, so nothing from the join is counted.
    test::LogCapture log;
    h.transport()->receive(message);
    QCOMPARE(h.settle(), published);
    QVERIFY(h.store->isConnected());
    if (diagnostic.isEmpty()) {
        QCOMPARE(log.lines, QStringList());
    } else {
        // Exactly one line, matched against the row's pattern; the line itself is printed if it
        // does not match.
        QCOMPARE(log.lines.size(), 1);
        QVERIFY2(QRegularExpression(diagnostic).match(log.lines.front()).hasMatch(),
                 qPrintable(log.lines.front()));
    }
}

void TestWebSocketClipStore::fullRoomIsQuietAndAnOversizedHistoryIsToldOnce() {
    WebSocketClipStore::Options options;
    options.maxHistoryClips = 3;
    Harness h(options);
    test::LogCapture log;
    // A three-clip history fills the bound exactly, so nothing is trimmed.
    h.join({u"h1"_s, u"h2"_s, u"h3"_s});
    // A day in a full room: each new clip replaces the oldest.
    for (int i = 4; i <= 40; ++i) {
        h.transport()->receive(clipMessage(
            u"h%1"_s.arg(i), u"2026-01-03T00:00:%1.000000Z"_s.arg(i, 2, 10, QLatin1Char('0'))));
    }
    h.settle();
    QCOMPARE(log.lines, QStringList());

    // A relay that keeps more than clients accept sends it again at every join: one line.
    for (int join = 0; join < 3; ++join) {
        h.reconnect();
        h.transport()->receive(historyMessage({u"a"_s, u"b"_s, u"c"_s, u"d"_s, u"e"_s}));
        // Five clips are trimmed to the newest three at every join.
        QVERIFY(h.settle().contains(u"history:c,d,e"_s));
    }
    // The same trim seen at three joins yields a single log line.
    QCOMPARE(log.lines,
             QStringList{u"WebSocketClipStore: kept the newest 3 of 5 clips of a history"_s});
}

void TestWebSocketClipStore::largeClipsAreKeptInFiles_data() {
    QTest::addColumn<QJsonObject>("message");
    QTest::addColumn<qsizetype>("length"); // of the ciphertext of clip "big"
    QTest::addColumn<bool>("writable");    // whether the spool folder can be made
    QTest::addColumn<bool>("spooled");

    // The rows put the boundary here: a history clip at this length and a live clip one above it
    // are spooled, and a live clip one below is not.
    const qsizetype large = ClipSpool::defaultThreshold;
    // Replaces the ciphertext of a clip message's clip, or of the last clip of a history.
    const auto withCiphertext = [](QJsonObject message, qsizetype length) {
        const QString member = message.contains(u"clip"_s) ? u"clip"_s : u"clips"_s;
        const QString ciphertext(length, u'A');
        if (member == u"clip") {
            QJsonObject clip = message[member].toObject();
            clip[u"ciphertext"_s] = ciphertext;
            message[member] = clip;
        } else {
            QJsonArray clips = message[member].toArray();
            QJsonObject last = clips.last().toObject();
            last[u"ciphertext"_s] = ciphertext;
            clips[clips.size() - 1] = last;
            message[member] = clips;
        }
        return message;
    };
    const QJsonObject live = clipMessage(u"big"_s, u"2026-01-02T00:00:00Z"_s);
    const QJsonObject history = historyMessage({u"h1"_s, u"big"_s});
    // clang-format off
    QTest::newRow("a large clip of a history goes to a file")
        << withCiphertext(history, large) << large << true << true;
    QTest::newRow("a large live clip goes to a file")
        << withCiphertext(live, large + 1) << large + 1 << true << true;
    QTest::newRow("a clip just below the threshold stays in memory")
        << withCiphertext(live, large - 1) << large - 1 << true << false;
    QTest::newRow("a large clip stays in memory when no file can be made")
        << withCiphertext(live, large) << large << false << false;
    // clang-format on
}

void TestWebSocketClipStore::largeClipsAreKeptInFiles() {
    QFETCH(QJsonObject, message);
    QFETCH(qsizetype, length);
    QFETCH(bool, writable);
    QFETCH(bool, spooled);

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    QString spoolDir = scratch.filePath(u"spool"_s);
    if (!writable) {
        // A folder cannot be made under a plain file.
        QFile blocker(scratch.filePath(u"blocker"_s));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        spoolDir = blocker.fileName() + u"/spool"_s;
        // The spool failure is expected to be logged as a warning naming the blocked path.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(u"^ClipSpool: kept a clip in memory, cannot write "
                                                u"to .*/blocker/spool: "_s));
    }
    WebSocketClipStore::Options options;
    options.spoolDir = spoolDir;
    Harness h(options);
    // These handlers keep whole RemoteClip values, which the harness log reduces to hashes.
    QList<RemoteClip> listed;
    QList<RemoteClip> incoming;
    QObject::connect(h.store.get(), &WebSocketClipStore::history, h.store.get(),
                     [&](const QList<RemoteClip> &clips) { listed = clips; });
    QObject::connect(h.store.get(), &WebSocketClipStore::incoming, h.store.get(),
                     [&](const RemoteClip &clip) { incoming.append(clip); });
    h.transport()->receive(message);
    h.settle();

    QCOMPARE(incoming.size(), 1);
    // A history message also lists h1 before big, so it publishes one more clip than arrives as
    // incoming.
    QCOMPARE(listed.size(), incoming.size() + (message.contains(u"clips"_s) ? 1 : 0));
    // Both the listed and the incoming copy give the full ciphertext through ciphertextSize,
    // sealedText and toMap, whose first pair is the ciphertext; the ciphertext member is empty
    // only when spooled.
    for (const RemoteClip &clip : {listed.last(), incoming.first()}) {
        QCOMPARE(clip.hash, u"big"_s);
        QCOMPARE(bool(clip.spooled), spooled);
        QCOMPARE(clip.ciphertext.isEmpty(), spooled);
        QCOMPARE(clip.ciphertextSize(), length);
        QCOMPARE(clip.sealedText(), QByteArray(length, 'A'));
        QCOMPARE(clip.toMap().first().second, QString(length, u'A'));
    }
    // The list and the live clip share one file, and it has no name: nothing to find
    // on disk, nothing left behind.
    QCOMPARE(listed.last(), incoming.first());
    QCOMPARE(listed.last().spooled, incoming.first().spooled);
    // No entries at all, hidden ones included, even while the spooled clip is in use.
    QCOMPARE(QDir(spoolDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    // The small clip of a history is never spooled.
    if (listed.size() == 2) {
        QVERIFY(!listed.first().spooled);
    }
}

void TestWebSocketClipStore::overlongClearFieldsAreNeverSent() {
    // Every member would refuse such a clip, and with it each history that holds it.
    Harness h;
    h.join();
    // One short of the limit plus an emoji of two UTF-16 units ends one past the limit; cutting
    // there would split the pair, so the whole emoji is dropped, as the next check expects.
    const QString name = QString(cliplimits::device - 1, u'n') + u"😀"_s; // a pair across the end
    EncryptedClip clip = makeClip(u"a"_s);
    clip.device = name;
    // A mime type one over its limit is sent empty rather than cut.
    clip.mime = QString(cliplimits::mime + 1, u'm');
    h.append(clip);
    const QJsonObject sent = h.transport()->sentAfterJoin().at(0)[u"clip"_s].toObject();
    QCOMPARE(sent[u"device"_s].toString(), name.left(cliplimits::device - 1));
    QCOMPARE(sent[u"mime"_s].toString(), QString());

    // Fields exactly at their limits go out unchanged.
    clip = makeClip(u"b"_s);
    clip.device = QString(cliplimits::device, u'n');
    clip.mime = QString(cliplimits::mime, u'm');
    h.append(clip);
    const QJsonObject atLimits = h.transport()->sentAfterJoin().at(1)[u"clip"_s].toObject();
    QCOMPARE(atLimits[u"device"_s].toString(), clip.device);
    QCOMPARE(atLimits[u"mime"_s].toString(), clip.mime);
}

void TestWebSocketClipStore::badFirstMessageStillJoins() {
    Harness h;
    // Queued before any join.
    QCoro::waitFor(h.store->clearAll());
    h.append(makeClip(u"a"_s));
    // clips is a number, so the history is refused, yet the object still answers the join and
    // flushes the queue.
    h.transport()->receive(typed(u"history"_s, u"clips"_s, 3));
    // Only connected: no history is published for the bad message.
    QCOMPARE(h.settle(), QStringList{u"connected:true"_s});
    const QList<QJsonObject> sent = h.transport()->sentAfterJoin();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0][u"type"_s].toString(), u"clear"_s);
    QCOMPARE(clipSends(sent), QStringList{u"a"_s});
}

void TestWebSocketClipStore::backoffDoublesToFifteenSecondsAndAnyFrameResetsIt() {
    Harness h;
    // Attempts that fail or end without a frame.
    for (int i = 0; i < 7; ++i) {
        // Even rounds fail and then end, odd rounds only end; each leads to one wait.
        if (i % 2 == 0) {
            h.transport()->fail();
            h.transport()->end(); // the stream is already over for the store: no second drop
        } else {
            h.transport()->end();
        }
        // Exactly one wait is pending, so the end after a fail added none.
        QCOMPARE(h.timers.waiting.size(), 1);
        QCOMPARE(h.transports.size(), i + 1); // no reconnect before the wait is over
        h.timers.fireAll();
        QCOMPARE(h.transports.size(), i + 2);
        QCOMPARE(h.transport()->sent.size(), 1); // each new connection starts with its join
    }
    // Waits double from 500 ms; the next step, 16000 ms, is capped to 15000 ms, and the cap holds
    // after that.
    QCOMPARE(h.timers.delays, (QList<std::chrono::milliseconds>{500ms, 1000ms, 2000ms, 4000ms,
                                                                8000ms, 15000ms, 15000ms}));
    // Each dropped attempt publishes false, even though none of them joined.
    QCOMPARE(h.settle(), QStringList(7, u"connected:false"_s));

    // A frame that is not even JSON proves the relay reachable.
    h.transport()->receive(QStringLiteral("garbage"));
    h.transport()->fail();
    // The wait after it starts again at 500 ms.
    QCOMPARE(h.timers.delays.last(), 500ms);
    h.timers.fireAll();

    // A join then a drop: true then false, and the wait starts again at 500 ms.
    h.join();
    h.transport()->fail();
    QCOMPARE(h.timers.delays.last(), 500ms);
    QCOMPARE(h.settle(), QStringList{u"connected:false"_s});
    QVERIFY(!h.store->isConnected());

    // A dropped connection is released and its late signals are not heard.
    QPointer<FakeTransport> old = h.transports.first();
    // Runs pending deferred deletes, so a transport the store released is destroyed now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(old.isNull());
}

void TestWebSocketClipStore::closeStopsReconnectingAndPublishing() {
    {
        Harness h;
        h.transport()->fail();
        // close() comes after the failure but before the wait fires.
        QCoro::waitFor(h.store->close());
        h.timers.fireAll();
        QCOMPARE(h.transports.size(), 1); // the pending reconnect never happens
        QVERIFY(h.settle().isEmpty());    // not even the false that was on its way
    }
    {
        Harness h;
        h.transport()->receive(historyMessage({u"a"_s}));
        QPointer<FakeTransport> transport = h.transport();
        QCoro::waitFor(h.store->close());
        // close() closes the live transport exactly once.
        QCOMPARE(h.closes, 1);
        QVERIFY(transport.isNull()); // released once closed
        QVERIFY(h.settle().isEmpty());
        QVERIFY(!h.store->isConnected());

        // After close, append and clearAll make no connection and send nothing, and a second close
        // has nothing left to close.
        h.append(makeClip(u"late"_s));
        QCoro::waitFor(h.store->clearAll());
        QCoro::waitFor(h.store->close());
        QCOMPARE(h.closes, 1);
        QCOMPARE(h.transports.size(), 1);
        QVERIFY(h.settle().isEmpty());
    }
}

void TestWebSocketClipStore::roundTripWithRealServer() {
    QWebSocketServer server(u"fake relay"_s, QWebSocketServer::NonSecureMode);
    // Port 0 lets the system pick a free port; serverUrl reports it.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    QList<QPointer<QWebSocket>> peers;
    QList<QJsonObject> received;
    const QString stamp = u"2026-02-03T04:05:06.000007Z"_s;

    // A relay in miniature: answers a join with its history, stores and echoes clips,
    // but leaves "pending" unconfirmed the first time.
    QList<QJsonObject> stored{remoteJson(u"old"_s, u"2026-02-03T04:05:06Z"_s)};
    connect(&server, &QWebSocketServer::newConnection, this, [&] {
        QWebSocket *peer = server.nextPendingConnection();
        peer->setParent(&server); // goes with the server
        peers.append(peer);
        connect(peer, &QWebSocket::textMessageReceived, peer, [&, peer](const QString &text) {
            const QJsonObject m = QJsonDocument::fromJson(text.toUtf8()).object();
            received.append(m);
            const QString type = m[u"type"_s].toString();
            auto reply = [peer](const QJsonObject &o) {
                peer->sendTextMessage(
                    QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
            };
            if (type == u"join") {
                QJsonArray clips;
                for (const QJsonObject &c : std::as_const(stored)) {
                    clips.append(c);
                }
                reply({{u"type"_s, u"history"_s}, {u"clips"_s, clips}});
            } else if (type == u"clip") {
                QJsonObject clip = m[u"clip"_s].toObject();
                // The first send of "pending" is swallowed; only the flagged resend is stored and
                // answered.
                if (clip[u"hash"_s] == u"pending"_s && !m.contains(u"resend"_s)) {
                    return;
                }
                clip[u"timestamp"_s] = stamp;
                stored.append(clip);
                // A resend is answered with an ack, a first send with the stamped echo.
                if (m.contains(u"resend"_s)) {
                    reply({{u"type"_s, u"ack"_s}, {u"hash"_s, clip[u"hash"_s]}});
                } else {
                    reply({{u"type"_s, u"clip"_s}, {u"clip"_s, clip}});
                }
            }
        });
    });

    auto store = WebSocketClipStore::connectTo(server.serverUrl(), room);
    // The spies are set up before the event loop runs, so the first connected and history signals
    // are caught.
    QSignalSpy connectedSpy(store.get(), &WebSocketClipStore::connected);
    QSignalSpy historySpy(store.get(), &WebSocketClipStore::history);
    QSignalSpy incomingSpy(store.get(), &WebSocketClipStore::incoming);

    QTRY_COMPARE_WITH_TIMEOUT(connectedSpy.size(), 1, 5000);
    QCOMPARE(connectedSpy[0][0].toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(historySpy.size(), 1, 5000);
    QCOMPARE(hashesOf(historySpy[0][0].value<QList<RemoteClip>>()), QStringList{u"old"_s});
    // The join as the relay decoded it: type and room only.
    QCOMPARE(received.first(), (QJsonObject{{u"type"_s, u"join"_s}, {u"room"_s, room}}));

    // A clip goes out and comes back stamped: that is its acknowledgement.
    QCoro::waitFor(store->append(makeClip(u"live"_s)));
    // Two incoming: the history's last clip "old", then the echoed "live".
    QTRY_COMPARE_WITH_TIMEOUT(incomingSpy.size(), 2, 5000);
    const auto live = incomingSpy[1][0].value<RemoteClip>();
    QCOMPARE(live.hash, u"live"_s);
    // The echoed clip carries the relay's stamp, not the local clock.
    QCOMPARE(live.ts, *Timestamp::parseIso(stamp));

    // One the relay sits on; then the relay goes away.
    QCoro::waitFor(store->append(makeClip(u"pending"_s)));
    // Three frames so far: the join, "live" and "pending".
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 3, 5000);
    // The relay closes its side, which drops the store's connection.
    peers.first()->close(QWebSocketProtocol::CloseCodeGoingAway);
    QTRY_COMPARE_WITH_TIMEOUT(connectedSpy.size(), 2, 5000);
    QCOMPARE(connectedSpy[1][0].toBool(), false);

    // After the wait the store joins again and resends only what is unconfirmed.
    QTRY_COMPARE_WITH_TIMEOUT(connectedSpy.size(), 3, 5000);
    QCOMPARE(connectedSpy[2][0].toBool(), true);
    // Frames 3 and 4 are the new join and the flagged resend of "pending"; "live" was acknowledged
    // and is not sent again.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 5, 5000);
    QCOMPARE(received[3][u"type"_s].toString(), u"join"_s);
    QCOMPARE(received[4][u"resend"_s], QJsonValue(true));
    QCOMPARE(received[4][u"clip"_s][u"hash"_s].toString(), u"pending"_s);

    QCoro::waitFor(store->close());
    QCOMPARE(peers.size(), 2);
    QVERIFY(peers[1]);
    // close() ends the connection with a normal close code.
    QTRY_COMPARE_WITH_TIMEOUT(peers[1]->state(), QAbstractSocket::UnconnectedState, 5000);
    QCOMPARE(peers[1]->closeCode(), QWebSocketProtocol::CloseCodeNormal);
}

void TestWebSocketClipStore::joinNamesTheLargestHeldClips_data() {
    QTest::addColumn<QStringList>("held"); // "name:size"
    QTest::addColumn<QStringList>("named");

    QStringList many;
    QStringList largest;
    // c1 to c25 sized 1000 to 25000; the 20 largest are c25 down to c6.
    for (int i = 1; i <= 25; ++i) {
        many.append(u"c%1:%2"_s.arg(i).arg(1000 * i));
    }
    for (int i = 25; i > 5; --i) {
        largest.append(u"c%1"_s.arg(i));
    }
    // clang-format off
    QTest::newRow("nothing held: the plain join") << QStringList{} << QStringList{};
    // 399 characters is left out while 5000 is named, and names go larger first.
    QTest::newRow("largest first, short texts left out")
        << QStringList{u"small:50"_s, u"mid:5000"_s, u"big:900000"_s, u"text:399"_s}
        << QStringList{u"big"_s, u"mid"_s};
    QTest::newRow("only the 20 largest fit") << many << largest;
    // "!bad" is not a valid fingerprint, so it is skipped even at 90000.
    QTest::newRow("a name that is no fingerprint is never sent")
        << QStringList{u"!bad:90000"_s, u"good:800"_s} << QStringList{u"good"_s};
    // clang-format on
}

void TestWebSocketClipStore::joinNamesTheLargestHeldClips() {
    QFETCH(QStringList, held);
    QFETCH(QStringList, named);

    HeldSource source;
    QStringList names;
    for (const QString &entry : held) {
        const QString name = entry.section(u':', 0, 0);
        names.append(name);
        RemoteClip clip =
            heldClip(name, entry.section(u':', 1).toLongLong(), u"2026-01-02T09:00:00.000000Z"_s);
        // Keeps the raw name as the hash, so it fails the fingerprint form.
        if (name.startsWith(u'!')) {
            clip.hash = name;
        }
        source.clips.append(clip);
    }
    WebSocketClipStore::Options options;
    options.held = source.view();
    Harness h(options);
    // value(0) gives an empty string when nothing was sent, so a missing join still fails the
    // checks below.
    const QString join = h.transport()->sent.value(0);
    QCOMPARE(namedInJoin(join, names), named);
    // The relay closes a longer first frame unread.
    QVERIFY(join.toUtf8().size() <= 1024);
    if (named.isEmpty()) {
        // Nothing held: the join has exactly the two plain members.
        QCOMPARE(join, u"{\"type\":\"join\",\"room\":\"%1\"}"_s.arg(room));
    }

    // After a drop the clips of the last history are held too, in the same ranking.
    h.transport()->receive(historyByReference({u"image:70000"_s, u"note:30"_s}));
    h.settle();
    h.reconnect();
    const QStringList again =
        namedInJoin(h.transport()->sent.value(0), names + QStringList{u"image"_s});
    QVERIFY(again.contains(u"image"_s));
    QVERIFY(!again.contains(u"note"_s));
}

void TestWebSocketClipStore::referencesAreFilledFromHeldCopies_data() {
    QTest::addColumn<qsizetype>("firstSize");
    // The next join names the largest first.
    QTest::addColumn<QStringList>("namedAfterDrop");
    // 2000 characters of "first" is less than the cached 4000, so "cached" is named first after
    // the drop; at 300000 the order reverses.
    QTest::newRow("a small history, read here")
        << qsizetype(2000) << QStringList{u"cached"_s, u"first"_s};
    // Past WebSocketClipStore's worker threshold: the held copies are looked up here
    // once the worker has read the rest.
    QTest::newRow("a large history, read on a worker")
        << qsizetype(300'000) << QStringList{u"first"_s, u"cached"_s};
}

void TestWebSocketClipStore::referencesAreFilledFromHeldCopies() {
    QFETCH(qsizetype, firstSize);
    QFETCH(QStringList, namedAfterDrop);
    HeldSource source;
    // Held before the store is built, so the very first join names it.
    source.clips = {heldClip(u"cached"_s, 4000, u"2026-01-01T08:00:00.000000Z"_s)};
    WebSocketClipStore::Options options;
    options.held = source.view();
    Harness h(options);
    QList<QList<RemoteClip>> histories;
    QObject::connect(h.store.get(), &WebSocketClipStore::history, h.store.get(),
                     [&](const QList<RemoteClip> &clips) { histories.append(clips); });

    // The first answer: the cached clip by reference, in its place.
    h.transport()->receive(
        historyByReference({u"first:%1"_s.arg(firstSize), u"cached:ref"_s, u"last:10"_s}));
    QCOMPARE(h.settle(), (QStringList{u"connected:true"_s,
                                      u"history:%1,%2,%3"_s.arg(fingerprint(u"first"_s),
                                                                fingerprint(u"cached"_s),
                                                                fingerprint(u"last"_s)),
                                      u"incoming:"_s + fingerprint(u"last"_s)}));
    // The filled clip is the held copy: its ciphertext and device come from it.
    const RemoteClip filled = histories.last().at(1);
    QCOMPARE(filled.sealedText(), QByteArray(4000, 'h'));
    QCOMPARE(filled.device, u"Held cached"_s);
    // Where the relay has it now, not when this device cached it.
    QCOMPARE(filled.ts, *Timestamp::parseIso(u"2026-01-02T10:00:02.000000Z"_s));

    // After a drop, a clip of the last history is named and filled from the store's own
    // copy, even once the cache has let it go.
    source.clips.clear();
    h.reconnect();
    QCOMPARE(namedInJoin(h.transport()->sent.value(0), {u"first"_s, u"cached"_s}), namedAfterDrop);
    // Both are references now; "first" must come from the store's own copy of the last history.
    h.transport()->receive(historyByReference({u"cached:ref"_s, u"first:ref"_s, u"new:5"_s}));
    h.settle();
    QCOMPARE(
        hashesOf(histories.last()),
        (QStringList{fingerprint(u"cached"_s), fingerprint(u"first"_s), fingerprint(u"new"_s)}));
    // The filled "first" has its original 'f' ciphertext and the new list's time for the second
    // entry, 10:00:02.
    QCOMPARE(histories.last().at(1).sealedText(), QByteArray(firstSize, 'f'));
    QCOMPARE(histories.last().at(1).ts, *Timestamp::parseIso(u"2026-01-02T10:00:02.000000Z"_s));
}

void TestWebSocketClipStore::largeFramesKeepTheirOrder() {
    Harness h;
    h.join({u"h1"_s});
    // A large clip is read on a worker; the small one right behind it waits for it.
    QJsonObject large = clipMessage(u"large"_s, u"2026-01-02T00:00:00Z"_s);
    QJsonObject clip = large[u"clip"_s].toObject();
    // 400000 characters is enough to send the frame to a worker.
    clip[u"ciphertext"_s] = QString(400'000, u'A');
    large[u"clip"_s] = clip;
    h.transport()->receive(large);
    h.transport()->receive(clipMessage(u"small"_s, u"2026-01-02T00:00:01Z"_s));
    // The small frame's events follow the large one's, in arrival order.
    QCOMPARE(h.settle(), (QStringList{u"history:h1,large"_s, u"incoming:large"_s,
                                      u"history:h1,large,small"_s, u"incoming:small"_s}));

    // A large frame still being read when its connection drops is not taken as the
    // answer of the next one: that join's history brings what it held.
    h.transport()->receive(clipMessage(u"gone"_s, u"2026-01-02T00:00:02Z"_s));
    h.settle();
    // The same large clip under a new hash, still being read on a worker when the connection
    // fails.
    large[u"clip"_s] = [&] {
        QJsonObject next = clip;
        next[u"hash"_s] = u"late"_s;
        return next;
    }();
    h.transport()->receive(large);
    h.reconnect();
    QVERIFY(!h.store->isConnected());
    // The new history brings "late", and "gone" is absent because a history replaces the list.
    h.transport()->receive(historyMessage({u"h1"_s, u"late"_s}));
    QCOMPARE(h.settle(),
             (QStringList{u"connected:true"_s, u"history:h1,late"_s, u"incoming:late"_s}));
}

void TestWebSocketClipStore::aHeldCopyGoneBeforeTheAnswerIsFetchedAgain() {
    HeldSource source;
    source.clips = {heldClip(u"kept"_s, 3000, u"2026-01-01T08:00:00.000000Z"_s),
                    heldClip(u"evicted"_s, 9000, u"2026-01-01T08:00:01.000000Z"_s)};
    WebSocketClipStore::Options options;
    options.held = source.view();
    Harness h(options);
    const QStringList names{u"kept"_s, u"evicted"_s};
    // The join names "evicted" (9000) before "kept" (3000), largest first.
    QCOMPARE(namedInJoin(h.transport()->sent.value(0), names),
             (QStringList{u"evicted"_s, u"kept"_s}));

    // Dropped from the cache between the join and its answer: no history with a hole, a
    // join that leaves it out instead.
    source.clips.removeLast();
    // The reference to "evicted" cannot be filled: nothing is published, the connection is dropped
    // and a new join is sent at once, without a wait, naming only "kept".
    h.transport()->receive(historyByReference({u"evicted:ref"_s, u"kept:ref"_s}));
    QVERIFY(h.settle().isEmpty());
    QVERIFY(!h.store->isConnected());
    QCOMPARE(h.transports.size(), 2);
    QCOMPARE(namedInJoin(h.transport()->sent.value(0), names), QStringList{u"kept"_s});

    // This time "evicted" comes in full, so the history is whole.
    h.transport()->receive(historyByReference({u"evicted:9000"_s, u"kept:ref"_s}));
    QCOMPARE(h.settle(),
             (QStringList{u"connected:true"_s,
                          u"history:%1,%2"_s.arg(fingerprint(u"evicted"_s), fingerprint(u"kept"_s)),
                          u"incoming:"_s + fingerprint(u"kept"_s)}));

    // A relay that refers to a clip no join named is not followed: the message is dropped
    // and the history stays whole.
    h.reconnect();
    test::LogCapture log;
    // "stranger" was never named: the message is dropped, yet it still answers the join and no new
    // connection is made.
    h.transport()->receive(historyByReference({u"stranger:ref"_s}));
    QCOMPARE(h.settle(), QStringList{u"connected:true"_s});
    QCOMPARE(log.lines.filter(u"refers to clips not named"_s).size(), 1);
    QCOMPARE(h.transports.size(), 3);
}

void TestWebSocketClipStore::holdBeforeTheAnswerJoinsAgainNamingThem() {
    Harness h;
    QCOMPARE(namedInJoin(h.transport()->sent.value(0), {}), QStringList{});
    HeldSource source;
    source.clips = {heldClip(u"cached"_s, 70000, u"2026-01-01T08:00:00.000000Z"_s)};
    // hold() before any answer replaces the connection with one whose join names the newly held
    // clips.
    h.store->hold(source.view());
    QCOMPARE(h.transports.size(), 2);
    QCOMPARE(namedInJoin(h.transport()->sent.value(0), {u"cached"_s}), QStringList{u"cached"_s});

    // Once answered, holding more only changes the next join.
    h.transport()->receive(historyByReference({u"cached:ref"_s}));
    h.settle();
    // After the answer, hold() opens no new connection.
    h.store->hold(source.view());
    QCOMPARE(h.transports.size(), 2);
}

QTEST_GUILESS_MAIN(TestWebSocketClipStore)
#include "tst_websocket_clip_store.moc"
