#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/crypto/primitives.h"
#include "core/files/file_bundle.h"
#include "core/models/errors.h"
#include "core/pairing/pairing_key.h"
#include "core/sync/sync_engine.h"
#include "support/await.h"
#include "support/old_form.h"

#include <QCoroFuture>
#include <QPromise>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

class MemoryStateStore final : public StateStore {
public:
    QCoro::Task<std::optional<QString>> readLastAppliedHash() override {
        QFuture<void> opened = gate;
        co_await opened;
        // A copy: QCoro moves from a non-const lvalue given to co_return.
        co_return std::optional<QString>(value);
    }
    QCoro::Task<> writeLastAppliedHash(QString hash) override {
        value = hash;
        ++writes;
        co_return;
    }
    QCoro::Task<SyncMode> readSyncMode() override { co_return mode; }
    QCoro::Task<SyncKinds> readSyncKinds() override { co_return SyncKinds(kinds); }
    std::optional<QString> value;
    int writes = 0;
    SyncMode mode = SyncMode::SendReceive;
    SyncKinds kinds;
    /// Reads wait for it: a test holds a decision at its first step while it asks for
    /// another.
    QFuture<void> gate = QtFuture::makeReadyFuture();
};

const QString keyPayload = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
const QString me = QStringLiteral("dev-mine01");
const QString peer = QStringLiteral("dev-peer01");
const Timestamp start = Timestamp::fromMicros(1'767'323'045'000'000);

enum class Kind { None, Upload, Apply, Restore, Hold };

Kind kindOf(const QList<SyncAction> &actions) {
    if (actions.isEmpty()) {
        return Kind::None;
    }
    if (actions.size() != 1) {
        qFatal("an engine decision yields at most one action");
    }
    if (std::holds_alternative<UploadClip>(actions.front())) {
        return Kind::Upload;
    }
    if (std::holds_alternative<HoldBack>(actions.front())) {
        return Kind::Hold;
    }
    return std::holds_alternative<ApplyToClipboard>(actions.front()) ? Kind::Apply : Kind::Restore;
}

} // namespace

class TestSyncEngine : public QObject {
    Q_OBJECT

    const PairingKey _key = PairingKey::fromQrPayload(keyPayload);
    std::shared_ptr<const CryptoBox> _box = test::await(_key.cryptoBox());
    std::shared_ptr<MemoryStateStore> _state;
    Timestamp _now;
    std::unique_ptr<SyncEngine> _engine;

    /// A clip as the relay reports it: its details sealed, nothing of them in clear.
    RemoteClip remoteOf(const QString &text, const QString &source, Timestamp ts,
                        const QString &kind = clipkind::text) {
        const EncryptedClip sealed = test::await(_box->sealClip(
            text, ClipDetails{source, QStringLiteral("Their laptop"), kind,
                              kind == clipkind::image ? QStringLiteral("image/png") : QString()}));
        return RemoteClip(sealed.ciphertext, sealed.iv, sealed.hash, sealed.source, sealed.device,
                          sealed.kind, sealed.mime, ts);
    }

    static QCoro::Task<QString> myName() { co_return QStringLiteral("My laptop"); }

    QList<SyncAction> local(const QString &text) {
        return test::await(_engine->onLocalClip(ClipEvent::of(text)));
    }

    QList<SyncAction> remote(const RemoteClip &clip) {
        return test::await(_engine->onRemoteSnapshot(clip));
    }

private Q_SLOTS:
    void init() {
        _state = std::make_shared<MemoryStateStore>();
        _now = start;
        _engine =
            std::make_unique<SyncEngine>(_box, _key, _state, me, &myName, [this] { return _now; });
    }

    void textSizeLimit_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("sent");
        QTest::newRow("102,400 bytes") << QString(102'400, u'a') << true;
        QTest::newRow("102,401 bytes") << QString(102'401, u'a') << false;
        // Two bytes each in UTF-8: the limit counts bytes, not characters.
        QTest::newRow("51,200 two-byte characters") << QString(51'200, u'é') << true;
        QTest::newRow("51,201 two-byte characters") << QString(51'201, u'é') << false;
    }

    void textSizeLimit() {
        QFETCH(QString, text);
        QFETCH(bool, sent);
        const auto actions = local(text);
        QCOMPARE(kindOf(actions), sent ? Kind::Upload : Kind::None);
        QCOMPARE(_state->writes, sent ? 1 : 0);
    }

    void uploadIsSealedForThisDevice() {
        const auto actions = local(QStringLiteral("hello"));
        QCOMPARE(kindOf(actions), Kind::Upload);
        const UploadClip &upload = std::get<UploadClip>(actions.front());
        const EncryptedClip &clip = upload.clip;
        // Nothing in clear but the seal: the sender, its name and the kind are inside.
        QCOMPARE(clip.toMap(), (EncryptedClip(clip.ciphertext, clip.iv, clip.hash, QString(),
                                              QString(), QString(), QString())
                                    .toMap()));
        QCOMPARE(upload.details,
                 (ClipDetails{me, QStringLiteral("My laptop"), clipkind::text, {}}));
        QCOMPARE(_state->value, std::optional(clip.hash));
        const RemoteClip back(clip.ciphertext, clip.iv, clip.hash, QString(), QString(), QString(),
                              QString(), start);
        const OpenedClip opened = test::await(_box->openClip(back));
        QCOMPARE(opened.text, QStringLiteral("hello"));
        QCOMPARE(opened.clip.source, me);
        QCOMPARE(opened.clip.device, QStringLiteral("My laptop"));
        QCOMPARE(opened.clip.kind, clipkind::text);
    }

    void sameTextTwiceIsSentOnce() {
        QCOMPARE(kindOf(local(QStringLiteral("one"))), Kind::Upload);
        QCOMPARE(kindOf(local(QStringLiteral("one"))), Kind::None);
        QCOMPARE(kindOf(local(QStringLiteral("two"))), Kind::Upload);
        QCOMPARE(kindOf(local(QStringLiteral("one"))), Kind::Upload);
    }

    void imagesAreSentWithKindAndMime() {
        const QString png = QStringLiteral("iVBORw0KGgo=");
        auto actions = test::await(_engine->onLocalImage(png, QStringLiteral("image/png")));
        QCOMPARE(kindOf(actions), Kind::Upload);
        const EncryptedClip clip = std::get<UploadClip>(actions.front()).clip;
        QCOMPARE(clip.kind, QString());
        QCOMPARE(clip.mime, QString());
        const RemoteClip back(clip.ciphertext, clip.iv, clip.hash, QString(), QString(), QString(),
                              QString(), start);
        const RemoteClip opened = test::await(_box->openClip(back)).clip;
        QCOMPARE(opened.kind, clipkind::image);
        QCOMPARE(opened.mime, QStringLiteral("image/png"));
        QCOMPARE(kindOf(test::await(_engine->onLocalImage(png, QStringLiteral("image/png")))),
                 Kind::None);
        // The same picture in other bytes is other content.
        QCOMPARE(kindOf(test::await(_engine->onLocalImage(QStringLiteral("iVBORw0KGgp="),
                                                          QStringLiteral("image/png")))),
                 Kind::Upload);
        // Images are never refused for size here.
        QCOMPARE(kindOf(test::await(
                     _engine->onLocalImage(QString(300'000, u'A'), QStringLiteral("image/bmp")))),
                 Kind::Upload);
    }

    void ownClipsAreIgnored_data() {
        QTest::addColumn<bool>("oldForm");
        QTest::newRow("sender sealed") << false;
        QTest::newRow("sender in clear, as older clients sent it") << true;
    }

    void ownClipsAreIgnored() {
        QFETCH(bool, oldForm);
        const QString text = QStringLiteral("new content");
        const RemoteClip clip =
            oldForm ? test::oldFormClip(_key, text, ClipDetails{me, {}, clipkind::text, {}}, start)
                    : remoteOf(text, me, start);
        QCOMPARE(kindOf(remote(clip)), Kind::None);
        QCOMPARE(_state->writes, 0);
    }

    void appliedClipTellsItsSealedDetails_data() {
        QTest::addColumn<bool>("oldForm");
        QTest::newRow("sealed form") << false;
        QTest::newRow("older form") << true;
    }

    void appliedClipTellsItsSealedDetails() {
        QFETCH(bool, oldForm);
        const QString png = QStringLiteral("iVBORw0KGgo=");
        const ClipDetails details{peer, QStringLiteral("Their laptop"), clipkind::image,
                                  QStringLiteral("image/png")};
        const RemoteClip clip = oldForm ? test::oldFormClip(_key, png, details, start)
                                        : remoteOf(png, peer, start, clipkind::image);
        const auto actions = remote(clip);
        QCOMPARE(kindOf(actions), Kind::Apply);
        const ApplyToClipboard &apply = std::get<ApplyToClipboard>(actions.front());
        QCOMPARE(apply.text, png);
        // What the caller decides on (an image or a text) comes from the seal.
        QVERIFY(apply.clip.isImage());
        QCOMPARE(apply.clip.mime, details.mime);
        QCOMPARE(apply.clip.device, details.device);
        QCOMPARE(apply.clip.source, peer);
    }

    void unopenableSealedClipFailsAndChangesNothing() {
        // A clip of the sealed form sealed under another group's key: its sender cannot be
        // learnt, and it is refused like any clip that does not open.
        const auto stranger = test::await(PairingKey::generate().cryptoBox());
        const EncryptedClip sealed = test::await(stranger->seal(QStringLiteral("x"), peer));
        const RemoteClip clip(sealed.ciphertext, sealed.iv, sealed.hash, QString(), QString(),
                              QString(), QString(), start);
        QVERIFY_THROWS_EXCEPTION(FormatError, remote(clip));
        QCOMPARE(_state->writes, 0);
    }

    void firstRemoteClipStaleness_data() {
        QTest::addColumn<int>("ageSeconds");
        QTest::addColumn<int>("expected");
        QTest::newRow("59 s old") << 59 << int(Kind::Apply);
        QTest::newRow("60 s old") << 60 << int(Kind::Apply);
        QTest::newRow("61 s old") << 61 << int(Kind::Restore);
        QTest::newRow("from the future") << -30 << int(Kind::Apply);
    }

    void firstRemoteClipStaleness() {
        QFETCH(int, ageSeconds);
        QFETCH(int, expected);
        const RemoteClip clip = remoteOf(QStringLiteral("from the phone"), peer,
                                         start - std::chrono::seconds(ageSeconds));
        const auto actions = remote(clip);
        QCOMPARE(int(kindOf(actions)), expected);
        QCOMPARE(_state->value, std::optional(clip.hash));
        if (expected == int(Kind::Apply)) {
            QCOMPARE(std::get<ApplyToClipboard>(actions.front()).text,
                     QStringLiteral("from the phone"));
        }
        // The same clip again is already applied, whatever was decided.
        QCOMPARE(kindOf(remote(clip)), Kind::None);
    }

    void onlyTheFirstClipCanBeStale() {
        QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("old"), peer, start - 120s))),
                 Kind::Restore);
        QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("older"), peer, start - 3600s))),
                 Kind::Apply);
    }

    void appliedClipsEchoIsSwallowed() {
        QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("copied on B"), peer, start))), Kind::Apply);
        _now = start + 1s;
        QCOMPARE(kindOf(local(QStringLiteral("copied on B"))), Kind::None);
        // The echo was consumed: the user copying the same text again later is still
        // held back by the last-applied fingerprint, not by the echo.
        _state->value = QStringLiteral("something else");
        QCOMPARE(kindOf(local(QStringLiteral("copied on B"))), Kind::Upload);
    }

    void syncModes_data() {
        QTest::addColumn<SyncMode>("mode");
        QTest::addColumn<bool>("fromHere");
        QTest::addColumn<Kind>("expected");
        // clang-format off
        QTest::newRow("send-receive, copy here")  << SyncMode::SendReceive << true  << Kind::Upload;
        QTest::newRow("send-receive, remote")     << SyncMode::SendReceive << false << Kind::Apply;
        QTest::newRow("send, copy here")          << SyncMode::Send        << true  << Kind::Upload;
        QTest::newRow("send, remote")             << SyncMode::Send        << false << Kind::None;
        QTest::newRow("receive, copy here")       << SyncMode::Receive     << true  << Kind::None;
        QTest::newRow("receive, remote")          << SyncMode::Receive     << false << Kind::Apply;
        QTest::newRow("paused, copy here")        << SyncMode::Paused      << true  << Kind::None;
        QTest::newRow("paused, remote")           << SyncMode::Paused      << false << Kind::None;
        // clang-format on
    }

    void syncModes() {
        QFETCH(SyncMode, mode);
        QFETCH(bool, fromHere);
        QFETCH(Kind, expected);
        _state->mode = mode;
        const QString text = QStringLiteral("a clip");
        QCOMPARE(kindOf(fromHere ? local(text) : remote(remoteOf(text, peer, start))), expected);

        // Whatever was kept back stays back once both ways are open again: the same copy
        // read again, or the same clip sent again after a reconnect.
        _state->mode = SyncMode::SendReceive;
        _now = start + 10s;
        const Kind again =
            fromHere ? kindOf(local(text)) : kindOf(remote(remoteOf(text, peer, start)));
        QCOMPARE(again, Kind::None);
        // A new copy and a new remote clip go through again.
        QCOMPARE(kindOf(local(QStringLiteral("copied after"))), Kind::Upload);
        QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("sent after"), peer, start + 11s))),
                 Kind::Apply);
    }

    void modeIsReadAtEveryDecision() {
        _state->mode = SyncMode::Paused;
        QCOMPARE(kindOf(local(QStringLiteral("first"))), Kind::None);
        _state->mode = SyncMode::Send;
        QCOMPARE(kindOf(local(QStringLiteral("second"))), Kind::Upload);
        QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("theirs"), peer, start))), Kind::None);
        _state->mode = SyncMode::Receive;
        QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("theirs, later"), peer, start + 1s))),
                 Kind::Apply);
    }

    void copyBackFromTheHistoryWhilePaused() {
        _state->mode = SyncMode::Paused;
        const QString fp = test::await(_box->fingerprint(QStringLiteral("picked")));
        test::await(_engine->noteApplied(fp));
        QCOMPARE(_state->value, std::optional(fp));
        // Its echo is swallowed; once resumed it is still what the clipboard holds.
        QCOMPARE(kindOf(local(QStringLiteral("picked"))), Kind::None);
        _state->mode = SyncMode::SendReceive;
        QCOMPARE(kindOf(local(QStringLiteral("picked"))), Kind::None);
    }

    void ownCopyIsNotPutBackOnceReceivingStops() {
        // A copy on its way, a clip from another device applied meanwhile, then this
        // device stops receiving: the copy coming back later is not written here.
        QCOMPARE(kindOf(local(QStringLiteral("mine"))), Kind::Upload);
        QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("theirs"), peer, start))), Kind::Apply);
        _state->mode = SyncMode::Send;
        QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("mine"), me, start + 1s))), Kind::None);
    }

    void syncModeWords_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<SyncMode>("mode");
        QTest::newRow("send-receive") << QStringLiteral("send-receive") << SyncMode::SendReceive;
        QTest::newRow("send") << QStringLiteral("send") << SyncMode::Send;
        QTest::newRow("receive") << QStringLiteral("receive") << SyncMode::Receive;
        QTest::newRow("paused") << QStringLiteral("paused") << SyncMode::Paused;
        QTest::newRow("unknown") << QStringLiteral("Paused") << SyncMode::SendReceive;
        QTest::newRow("empty") << QString() << SyncMode::SendReceive;
    }

    void syncModeWords() {
        QFETCH(QString, stored);
        QFETCH(SyncMode, mode);
        QTemporaryDir dir;
        SettingsPreferences preferences(dir.filePath(QStringLiteral("prefs.ini")));
        QCOMPARE(syncmode::read(preferences), SyncMode::SendReceive);
        preferences.setString(syncmode::preferenceKey, stored);
        QCOMPARE(syncmode::read(preferences), mode);
        QCOMPARE(test::await(PrefsStateStore(
                                 std::shared_ptr<Preferences>(&preferences, [](Preferences *) {}))
                                 .readSyncMode()),
                 mode);
        if (mode != SyncMode::SendReceive || stored == u"send-receive") {
            QCOMPARE(syncmode::format(mode), stored);
        }
    }

    void echoWindowCloses() {
        QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("late echo"), peer, start))), Kind::Apply);
        _state->value = QStringLiteral("changed by the other engine");
        _now = start + 2s; // the window has closed: not an echo, so the pending echo stays
        QCOMPARE(kindOf(local(QStringLiteral("late echo"))), Kind::Upload);
    }

    void noteAppliedArmsTheEcho() {
        const QString fp = test::await(_box->fingerprint(QStringLiteral("copied back")));
        test::await(_engine->noteApplied(fp));
        QCOMPARE(_state->value, std::optional(fp));
        _now = start + 1500ms;
        QCOMPARE(kindOf(local(QStringLiteral("copied back"))), Kind::None);
    }

    void unopenableClipChangesNothingButTheFirstFlag() {
        RemoteClip bad = remoteOf(QStringLiteral("x"), peer, start);
        bad.ciphertext = "AAAAAAAAAAAAAAAAAAAAAA==";
        QVERIFY_THROWS_EXCEPTION(FormatError, remote(bad));
        QCOMPARE(_state->writes, 0);
        // The failed clip was the first one judged: the next old clip is applied.
        QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("y"), peer, start - 300s))), Kind::Apply);
    }

    void clipPairedWithAnotherHashIsRefused_data() {
        QTest::addColumn<int>("ageSeconds"); // of the forged clip's new time stamp
        QTest::addColumn<bool>("first");
        QTest::newRow("first after start, recent") << 0 << true;
        QTest::newRow("first after start, stale") << 600 << true;
        QTest::newRow("after another clip") << 0 << false;
    }

    void clipPairedWithAnotherHashIsRefused() {
        QFETCH(int, ageSeconds);
        QFETCH(bool, first);
        if (!first) {
            QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("earlier"), peer, start - 1s))),
                     Kind::Apply);
        }
        const QString lastApplied = _state->value.value_or(QString());
        const int writes = _state->writes;
        // An old sealed content under the hash and time of a new one: it opens, but is
        // not what the hash says.
        RemoteClip forged = remoteOf(QStringLiteral("old content"), peer, start - 3600s);
        forged.hash = test::await(_box->fingerprint(QStringLiteral("new content")));
        forged.ts = start - std::chrono::seconds(ageSeconds);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                               "^SyncEngine: refused a remote clip whose content "
                                               "does not match its fingerprint \\(1 so far\\)$")));
        QVERIFY_THROWS_EXCEPTION(FingerprintMismatch, remote(forged));
        QCOMPARE(_state->writes, writes);
        QCOMPARE(_state->value.value_or(QString()), lastApplied);
        // No echo was armed for it: the real content copied here is sent.
        QCOMPARE(kindOf(local(QStringLiteral("new content"))), Kind::Upload);
    }

    void textsThatNeverLeave_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("sent");
        // A key whose payload uses the two characters in which the URL-safe alphabet
        // differs.
        const QString key = PairingKey(SecretBytes(QByteArray(32, '\xfb'))).toQrPayload();
        QString urlSafe = key;
        urlSafe.replace(u'+', u'-').replace(u'/', u'_');
        QString oneOff = key;
        oneOff[10] = oneOff[10] == u'A' ? u'B' : u'A';
        // clang-format off
        QTest::newRow("the key alone") << key << false;
        QTest::newRow("the key and a newline") << key + u"\n"_qs << false;
        QTest::newRow("the key between tabs, blanks and CRLF") << u" \t"_qs + key + u"\r\n"_qs << false;
        QTest::newRow("the key between no-break spaces") << u"\u00a0"_qs + key + u"\u202f"_qs << false;
        QTest::newRow("the key after a byte order mark") << u"\ufeff"_qs + key + u"\u200b"_qs << false;
        QTest::newRow("the key without its padding") << key.chopped(1) << false;
        QTest::newRow("the key in the URL-safe alphabet") << urlSafe << false;
        QTest::newRow("the key inside a sentence") << u"key: "_qs + key << true;
        QTest::newRow("the key twice") << key + u"\n"_qs + key << true;
        QTest::newRow("the key with one character changed") << oneOff << true;
        QTest::newRow("another group's key") << keyPayload << true;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blanks") << u"   "_qs << false;
        QTest::newRow("newlines and tabs") << u"\n\t\r\n "_qs << false;
        QTest::newRow("no-break and wide spaces") << u"\u00a0\u2003\u3000"_qs << false;
        QTest::newRow("zero-width spaces") << u"\u200b\u2060\ufeff"_qs << false;
        QTest::newRow("one letter") << u"a"_qs << true;
        QTest::newRow("a letter between blanks") << u"  a \n"_qs << true;
        QTest::newRow("a dot") << u"."_qs << true;
        // clang-format on
    }

    void textsThatNeverLeave() {
        QFETCH(QString, text);
        QFETCH(bool, sent);
        const PairingKey key(SecretBytes(QByteArray(32, '\xfb')));
        SyncEngine engine(_box, key, _state, me, &myName, [this] { return _now; });
        QCOMPARE(engine.isBlank(text) || engine.isGroupKey(text), !sent);
        const auto actions = test::await(engine.onLocalClip(ClipEvent::of(text)));
        QCOMPARE(kindOf(actions), sent ? Kind::Upload : Kind::None);
        // Nothing is recorded for a refused text: it is not "the last one sent".
        QCOMPARE(_state->writes, sent ? 1 : 0);
    }

    // Each step is "copy T" (copied here), "peer T n" or "mine T n" (from the relay,
    // from another device or from this one, stamped n seconds after start) or "pick T"
    // (a history item copied back); each outcome is "upload", "none" or "apply T".
    void roomOrder_data() {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("outcomes");
        QTest::addColumn<QString>("holds"); // what the clipboard holds at the end
        // clang-format off
        QTest::newRow("a copy overtaken by an older clip goes back on top")
            << QStringList{u"copy A"_qs, u"peer B 1"_qs, u"mine A 2"_qs}
            << QStringList{u"upload"_qs, u"apply B"_qs, u"apply A"_qs} << u"A"_qs;
        QTest::newRow("a copy older than the other device's gives way")
            << QStringList{u"copy A"_qs, u"mine A 1"_qs, u"peer B 2"_qs}
            << QStringList{u"upload"_qs, u"none"_qs, u"apply B"_qs} << u"B"_qs;
        QTest::newRow("a clip older than the one applied is not applied")
            << QStringList{u"peer X 5"_qs, u"peer Y 3"_qs}
            << QStringList{u"apply X"_qs, u"none"_qs} << u"X"_qs;
        QTest::newRow("a clip older than the copy made here is not applied")
            << QStringList{u"copy A"_qs, u"mine A 5"_qs, u"peer B 3"_qs}
            << QStringList{u"upload"_qs, u"none"_qs, u"none"_qs} << u"A"_qs;
        QTest::newRow("only the last copy goes back on top")
            << QStringList{u"copy A"_qs, u"copy C"_qs, u"peer B 1"_qs, u"mine A 2"_qs, u"mine C 3"_qs}
            << QStringList{u"upload"_qs, u"upload"_qs, u"apply B"_qs, u"none"_qs, u"apply C"_qs} << u"C"_qs;
        QTest::newRow("a history item picked meanwhile stays")
            << QStringList{u"copy A"_qs, u"peer B 1"_qs, u"pick Z"_qs, u"mine A 2"_qs, u"peer D 3"_qs}
            << QStringList{u"upload"_qs, u"apply B"_qs, u"none"_qs, u"none"_qs, u"apply D"_qs} << u"D"_qs;
        QTest::newRow("a clip another program of this device sent")
            << QStringList{u"mine Q 1"_qs} << QStringList{u"none"_qs} << QString();
        QTest::newRow("the same content copied on both devices")
            << QStringList{u"copy A"_qs, u"peer A 1"_qs, u"mine A 2"_qs, u"peer B 3"_qs}
            << QStringList{u"upload"_qs, u"none"_qs, u"none"_qs, u"apply B"_qs} << u"B"_qs;
        QTest::newRow("newer clips still come after a copy went back on top")
            << QStringList{u"copy A"_qs, u"peer B 1"_qs, u"mine A 2"_qs, u"peer C 3"_qs}
            << QStringList{u"upload"_qs, u"apply B"_qs, u"apply A"_qs, u"apply C"_qs} << u"C"_qs;
        // clang-format on
    }

    void roomOrder() {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, outcomes);
        QFETCH(QString, holds);
        QString clipboard;
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const QStringList words = steps.at(i).split(u' ');
            const QString &text = words.at(1);
            QList<SyncAction> actions;
            if (words.at(0) == u"copy") {
                clipboard = text;
                actions = local(text);
            } else if (words.at(0) == u"pick") {
                clipboard = text;
                test::await(_engine->noteApplied(test::await(_box->fingerprint(text))));
            } else {
                const QString source = words.at(0) == u"mine" ? me : peer;
                actions = remote(
                    remoteOf(text, source, start + std::chrono::seconds(words.at(2).toInt())));
            }
            QString outcome = u"none"_qs;
            if (kindOf(actions) == Kind::Upload) {
                outcome = u"upload"_qs;
            } else if (kindOf(actions) == Kind::Apply) {
                clipboard = std::get<ApplyToClipboard>(actions.front()).text;
                outcome = u"apply "_qs + clipboard;
            }
            QVERIFY2(outcome == outcomes.at(i), qPrintable(steps.at(i) + u": "_qs + outcome +
                                                           u", expected "_qs + outcomes.at(i)));
        }
        QCOMPARE(clipboard, holds);
    }

    void copyReadBeforeARemoteClipWasWritten() {
        // The remote clip is still being judged when the copy is reported: it is written
        // to the clipboard over the copy, and the copy still goes out.
        QPromise<void> reading;
        reading.start();
        _state->gate = reading.future();
        QCoro::Task<QList<SyncAction>> applying =
            _engine->onRemoteSnapshot(remoteOf(QStringLiteral("B"), peer, start + 1s));
        QCoro::Task<QList<SyncAction>> sending = _engine->onLocalClip(ClipEvent::of(u"A"_qs));
        reading.finish();
        QCOMPARE(kindOf(test::await(std::move(applying))), Kind::Apply);
        QCOMPARE(kindOf(test::await(std::move(sending))), Kind::Upload);
        // The relay stamped the copy later: every other device takes it, and so does this
        // one, whose clipboard holds the other clip.
        const auto back = remote(remoteOf(QStringLiteral("A"), me, start + 2s));
        QCOMPARE(kindOf(back), Kind::Apply);
        QCOMPARE(std::get<ApplyToClipboard>(back.front()).text, QStringLiteral("A"));
    }

    void remoteClipsJudgedTogether_data() {
        QTest::addColumn<bool>("newerFirst");
        QTest::newRow("in the room's order") << false;
        QTest::newRow("newer one first") << true;
    }

    void remoteClipsJudgedTogether() {
        // The second arrives while the first is still being judged; the newer one is what
        // stays.
        QFETCH(bool, newerFirst);
        const RemoteClip older = remoteOf(QStringLiteral("older"), peer, start + 1s);
        const RemoteClip newer = remoteOf(QStringLiteral("newer"), peer, start + 2s);
        QPromise<void> reading;
        reading.start();
        _state->gate = reading.future();
        QCoro::Task<QList<SyncAction>> first =
            _engine->onRemoteSnapshot(newerFirst ? newer : older);
        QCoro::Task<QList<SyncAction>> second =
            _engine->onRemoteSnapshot(newerFirst ? older : newer);
        reading.finish();
        QCOMPARE(kindOf(test::await(std::move(first))), Kind::Apply);
        QCOMPARE(kindOf(test::await(std::move(second))), newerFirst ? Kind::None : Kind::Apply);
        QCOMPARE(_state->value, std::optional(newer.hash));
    }

    // Base64 of n zero bytes.
    static QString imageOf(qsizetype bytes) { return QString(bytes / 3 * 4, u'A'); }

    void kindsSwitchedOffOrOverTheLimit_data() {
        QTest::addColumn<bool>("texts");
        QTest::addColumn<bool>("images");
        QTest::addColumn<QString>("step"); // "copy text", "copy image N", "peer text", "peer image"
        QTest::addColumn<Kind>("outcome");
        const Kind none = Kind::None;
        // clang-format off
        QTest::newRow("text copied, texts on") << true << true << u"copy text"_qs << Kind::Upload;
        QTest::newRow("text copied, texts off") << false << true << u"copy text"_qs << none;
        QTest::newRow("image copied, images off") << true << false << u"copy image 30"_qs << none;
        QTest::newRow("image under the limit") << true << true << u"copy image 27"_qs << Kind::Upload;
        QTest::newRow("image at the limit") << true << true << u"copy image 30"_qs << Kind::Upload;
        QTest::newRow("image over the limit") << true << true << u"copy image 33"_qs << Kind::Hold;
        QTest::newRow("image copied, texts off") << false << true << u"copy image 3"_qs << Kind::Upload;
        QTest::newRow("text received, texts off") << false << true << u"peer text"_qs << none;
        QTest::newRow("image received, images off") << true << false << u"peer image"_qs << none;
        QTest::newRow("text received, images off") << true << false << u"peer text"_qs << Kind::Apply;
        // The limit is for sending: a larger image from another device is applied.
        QTest::newRow("image over the limit received") << true << true << u"peer image"_qs << Kind::Apply;
        // clang-format on
    }

    void kindsSwitchedOffOrOverTheLimit() {
        QFETCH(bool, texts);
        QFETCH(bool, images);
        QFETCH(QString, step);
        QFETCH(Kind, outcome);
        _state->kinds = SyncKinds{texts, images, 30};
        const QStringList words = step.split(u' ');
        const bool image = words.at(1) == u"image";
        const QString content = image ? imageOf(words.value(2, u"60"_qs).toInt()) : u"hello"_qs;
        QList<SyncAction> actions;
        if (words.at(0) == u"copy") {
            actions = image ? test::await(_engine->onLocalImage(content, u"image/png"_qs))
                            : local(content);
        } else {
            actions =
                remote(remoteOf(content, peer, start, image ? clipkind::image : clipkind::text));
        }
        QCOMPARE(kindOf(actions), outcome);
        const QString fp = test::await(_box->fingerprint(content));
        if (words.at(0) == u"copy") {
            // Whatever became of it, it is what this clipboard holds: read again, it is
            // not judged anew (no second card, nothing sent once the kind is back on).
            QCOMPARE(_state->value, std::optional(fp));
            _state->kinds = SyncKinds{};
            QCOMPARE(kindOf(image ? test::await(_engine->onLocalImage(content, u"image/png"_qs))
                                  : local(content)),
                     Kind::None);
        } else if (outcome == Kind::None) {
            // Not applied, so not recorded as what the clipboard holds, and no echo armed:
            // the same content copied here is sent.
            QCOMPARE(_state->value, std::nullopt);
            _state->kinds = SyncKinds{};
            QCOMPARE(kindOf(image ? test::await(_engine->onLocalImage(content, u"image/png"_qs))
                                  : local(content)),
                     Kind::Upload);
        }
    }

    void heldImageIsSealedAndSentOnRequest() {
        _state->kinds.imageLimit = 30;
        const QString big = imageOf(60);
        const auto held = test::await(_engine->onLocalImage(big, u"image/png"_qs));
        QCOMPARE(kindOf(held), Kind::Hold);
        const HoldBack &hold = std::get<HoldBack>(held.front());
        QCOMPARE(hold.limit, qint64(30));
        QCOMPARE(hold.details,
                 (ClipDetails{me, u"My laptop"_qs, clipkind::image, u"image/png"_qs}));
        const RemoteClip sealed(hold.clip.ciphertext, hold.clip.iv, hold.clip.hash, {}, {}, {}, {},
                                start);
        QCOMPARE(test::await(_box->openClip(sealed)).text, big);

        // A text from another device lands meanwhile; then the person sends the image.
        QCOMPARE(kindOf(remote(remoteOf(u"B"_qs, peer, start + 1s))), Kind::Apply);
        test::await(_engine->noteSending(hold.clip.hash));
        // Stamped after the text, it is the room's newest: this device takes it too.
        RemoteClip back = remoteOf(big, me, start + 2s, clipkind::image);
        const auto applied = remote(back);
        QCOMPARE(kindOf(applied), Kind::Apply);
        QCOMPARE(std::get<ApplyToClipboard>(applied.front()).text, big);
    }

    void filesAreOneClipFingerprintedOverTheirBytes() {
        filebundle::Writer writer;
        writer.add(u"a.txt"_qs, false, "alpha");
        writer.add(u"b.bin"_qs, false, QByteArray(100, '\x01'));
        const QByteArray content = writer.take();
        const QString plaintext = crypto::encodeBase64(content);
        const auto actions = test::await(_engine->onLocalFiles(plaintext));
        QCOMPARE(kindOf(actions), Kind::Upload);
        const UploadClip &upload = std::get<UploadClip>(actions.front());
        QCOMPARE(upload.details.kind, clipkind::file);
        // The fingerprint covers the list's bytes, as every client computes it.
        QCOMPARE(upload.clip.hash, test::await(_box->fingerprintFiles(plaintext)));
        QVERIFY(upload.clip.hash != test::await(_box->fingerprint(plaintext)));
        const RemoteClip sealed(upload.clip.ciphertext, upload.clip.iv, upload.clip.hash, {}, {},
                                {}, {}, start);
        const OpenedClip opened = test::await(_box->openClip(sealed));
        QCOMPARE(opened.clip.kind, clipkind::file);
        QCOMPARE(opened.text, plaintext);
        // The same files copied again are not sent twice.
        QCOMPARE(kindOf(test::await(_engine->onLocalFiles(plaintext))), Kind::None);

        // Over "Send files up to": held, like a large image; files have no switch of
        // their own, so texts and images off change nothing for them.
        _state->kinds = SyncKinds{false, false, 30};
        _state->kinds.fileLimit = 50;
        filebundle::Writer large;
        large.add(u"c.txt"_qs, false, QByteArray(60, 'c'));
        const auto held = test::await(_engine->onLocalFiles(crypto::encodeBase64(large.take())));
        QCOMPARE(kindOf(held), Kind::Hold);
        QCOMPARE(std::get<HoldBack>(held.front()).limit, qint64(50));
        QCOMPARE(std::get<HoldBack>(held.front()).details.kind, clipkind::file);
        QCOMPARE(kindOf(remote(remoteOf(plaintext, peer, start + 1s, clipkind::file))),
                 Kind::Apply);
    }

    void unsentHeldImageComingBackIsNotApplied() {
        // Without noteSending, a copy of the held image sent by another program of this
        // device (the CLI) is not put back on the clipboard.
        _state->kinds.imageLimit = 30;
        QCOMPARE(kindOf(test::await(_engine->onLocalImage(imageOf(60), u"image/png"_qs))),
                 Kind::Hold);
        QCOMPARE(kindOf(remote(remoteOf(u"B"_qs, peer, start + 1s))), Kind::Apply);
        QCOMPARE(kindOf(remote(remoteOf(imageOf(60), me, start + 2s, clipkind::image))),
                 Kind::None);
    }

    void clipRefusedByKindStillOrdersTheRoom() {
        // An image not applied is still the room's newest: a text older than it, sent
        // again after a reconnect, does not go on the clipboard.
        _state->kinds.images = false;
        QCOMPARE(kindOf(remote(remoteOf(imageOf(3), peer, start + 2s, clipkind::image))),
                 Kind::None);
        QCOMPARE(kindOf(remote(remoteOf(u"older"_qs, peer, start + 1s))), Kind::None);
        QCOMPARE(kindOf(remote(remoteOf(u"newer"_qs, peer, start + 3s))), Kind::Apply);
    }

    void staleClipMustStillOpen() {
        RemoteClip bad = remoteOf(QStringLiteral("x"), peer, start - 600s);
        bad.iv = QStringLiteral("AAAAAAAAAAAAAAAA");
        QVERIFY_THROWS_EXCEPTION(FormatError, remote(bad));
        QCOMPARE(_state->value, std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestSyncEngine)
#include "tst_sync_engine.moc"
