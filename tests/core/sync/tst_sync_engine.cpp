#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/models/errors.h"
#include "core/pairing/pairing_key.h"
#include "core/sync/sync_engine.h"
#include "support/await.h"

#include <QRegularExpression>
#include <QTest>

using namespace dovrel;
using namespace std::chrono_literals;

namespace {

class MemoryStateStore final : public StateStore {
public:
    QCoro::Task<std::optional<QString>> readLastAppliedHash() override {
        // A copy: QCoro moves from a non-const lvalue given to co_return.
        co_return std::optional<QString>(value);
    }
    QCoro::Task<> writeLastAppliedHash(QString hash) override {
        value = hash;
        ++writes;
        co_return;
    }
    std::optional<QString> value;
    int writes = 0;
};

const QString me = QStringLiteral("dev-mine01");
const QString peer = QStringLiteral("dev-peer01");
const Timestamp start = Timestamp::fromMicros(1'767'323'045'000'000);

enum class Kind { None, Upload, Apply, Restore };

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
    return std::holds_alternative<ApplyToClipboard>(actions.front()) ? Kind::Apply : Kind::Restore;
}

} // namespace

class TestSyncEngine : public QObject {
    Q_OBJECT

    std::shared_ptr<const CryptoBox> _box = test::await(
        PairingKey::fromQrPayload(u"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=").cryptoBox());
    std::shared_ptr<MemoryStateStore> _state;
    Timestamp _now;
    std::unique_ptr<SyncEngine> _engine;

    RemoteClip remoteOf(const QString &text, const QString &source, Timestamp ts,
                        const QString &kind = clipkind::text) {
        const EncryptedClip sealed = test::await(_box->seal(text, source));
        return RemoteClip(sealed.ciphertext, sealed.iv, sealed.hash, sealed.source, QString(), kind,
                          QString(), ts);
    }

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
        _engine = std::make_unique<SyncEngine>(_box, _state, me, [this] { return _now; });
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
        const EncryptedClip clip = std::get<UploadClip>(actions.front()).clip;
        QCOMPARE(clip.source, me);
        QCOMPARE(clip.device, QString());
        QCOMPARE(clip.kind, QStringLiteral("text"));
        QCOMPARE(_state->value, std::optional(clip.hash));
        const RemoteClip back(clip.ciphertext, clip.iv, clip.hash, peer, QString(), clip.kind,
                              QString(), start);
        QCOMPARE(test::await(_box->open(back)), QStringLiteral("hello"));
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
        QCOMPARE(clip.kind, QStringLiteral("image"));
        QCOMPARE(clip.mime, QStringLiteral("image/png"));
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

    void ownClipsAreIgnored() {
        QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("new content"), me, start))), Kind::None);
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
            QCOMPARE(kindOf(remote(remoteOf(QStringLiteral("earlier"), peer, start))), Kind::Apply);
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

    void staleClipMustStillOpen() {
        RemoteClip bad = remoteOf(QStringLiteral("x"), peer, start - 600s);
        bad.iv = QStringLiteral("AAAAAAAAAAAAAAAA");
        QVERIFY_THROWS_EXCEPTION(FormatError, remote(bad));
        QCOMPARE(_state->value, std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestSyncEngine)
#include "tst_sync_engine.moc"
