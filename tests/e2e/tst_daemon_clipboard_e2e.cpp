// `dovrel-cli daemon` as a user runs it, on the test session's X11 display with a real
// relay: xclip plays the other programs of the desktop, a relay client in the test plays
// another device of the group, and an alive beacon plays the application.

#include "core/backend/websocket_clip_store.h"
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/pairing/pairing_key.h"
#include "core/state/sync_kinds.h"
#include "platform/ui_alive_beacon.h"
#include "relay/relay_fixture.h"
#include "support/await.h"
#include "support/daemon_process.h"

#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using namespace std::chrono_literals;

namespace {

const QString peerId = QStringLiteral("dev-phone1");

/// Another program takes the clipboard: xclip stays as its owner in the background
/// until someone else takes it.
void xclipIn(const QByteArray &data) {
    auto *process = new QProcess(qApp);
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->start(QStringLiteral("xclip"),
                   {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                    QStringLiteral("UTF8_STRING"), QStringLiteral("-i")});
    process->waitForStarted();
    process->write(data);
    process->closeWriteChannel();
}

/// What another program pastes.
QByteArray xclipOut() {
    QProcess process;
    process.start(QStringLiteral("xclip"),
                  {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                   QStringLiteral("UTF8_STRING"), QStringLiteral("-o")});
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return process.readAllStandardOutput();
}

} // namespace

class TestDaemonClipboardE2e : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    relaytest::RelayProcess _relay;
    PairingKey _key = PairingKey::generate();
    std::shared_ptr<const AesGcmCryptoBox> _box = AesGcmCryptoBox::fromMasterKeySync(_key.bytes());
    test::DaemonProcess _daemon{_dir.path(), _key};
    std::unique_ptr<WebSocketClipStore> _peer;
    /// Every clip the other device received: source and text.
    QList<std::pair<QString, QString>> _received;

    /// Sets what the daemon syncs, where it reads it at every decision.
    void setKinds(const SyncKinds &kinds) {
        SettingsPreferences preferences(_daemon.home() +
                                        QStringLiteral("/config/Dovrel/Dovrel.ini"));
        synckinds::write(preferences, kinds);
        preferences.flush();
    }

    /// The texts the other device received from the daemon.
    QStringList fromDaemon() const {
        QStringList texts;
        for (const auto &[source, text] : _received) {
            if (source != peerId) {
                texts.append(text);
            }
        }
        return texts;
    }

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != u"xcb") {
            QSKIP("needs an X11 display (run through scripts/test-session.sh)");
        }
        QVERIFY(_relay.start());
        _daemon.environment().insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        _daemon.start(QStringLiteral(DOVREL_CLI_BINARY), _relay.url());
        QTRY_VERIFY_WITH_TIMEOUT(_daemon.running(), 20000);

        _peer = WebSocketClipStore::connectTo(_relay.url(), _key.roomTokenNow());
        connect(_peer.get(), &WebSocketClipStore::incoming, this, [this](const RemoteClip &clip) {
            const OpenedClip opened = _box->openClipNow(clip);
            _received.append({opened.clip.source, opened.text});
        });
        QTRY_VERIFY_WITH_TIMEOUT(_peer->isConnected(), 10000);
    }

    void cleanupTestCase() {
        _peer.reset();
        QVERIFY(_daemon.stop());
    }

    void remoteClipIsPastedAndNotSentBack() {
        test::await(_peer->append(_box->sealNow(QStringLiteral("from the phone"), peerId)));
        QTRY_COMPARE_WITH_TIMEOUT(xclipOut(), QByteArray("from the phone"), 20000);
        // The change report of the daemon's own write must not go out again.
        QTest::qWait(1500);
        QCOMPARE(fromDaemon(), QStringList());
    }

    void copyReachesTheOtherDevice() {
        xclipIn("copied in a terminal");
        QTRY_COMPARE_WITH_TIMEOUT(fromDaemon(), QStringList{QStringLiteral("copied in a terminal")},
                                  10000);
    }

    void whileTheApplicationRunsItSendsCopiesNotTheDaemon() {
        // The application's side of the handshake, on the daemon's socket.
        auto beacon = std::make_unique<UiAliveBeacon>(
            UiAliveBeacon::Options{_daemon.home() + QStringLiteral("/dovrel-daemon"), 1s, nullptr});
        beacon->start();
        // Give the daemon a moment to read the message before the copy is made.
        QTest::qWait(1000);
        xclipIn("copied while the application runs");
        QTest::qWait(3000);
        QCOMPARE(fromDaemon(), QStringList{QStringLiteral("copied in a terminal")});

        // The application goes away: once its alive window has closed the daemon sends
        // copies again.
        beacon.reset();
        QTest::qWait(13000);
        xclipIn("copied after the application quit");
        QTRY_COMPARE_WITH_TIMEOUT(
            fromDaemon(),
            (QStringList{QStringLiteral("copied in a terminal"),
                         QStringLiteral("copied after the application quit")}),
            10000);
    }

    /// The mode set with the CLI holds for the running daemon at its next decision.
    void syncModesSetByTheCli() {
        const QString cli = QStringLiteral(DOVREL_CLI_BINARY);
        auto command = [&](const QStringList &arguments) { return _daemon.run(cli, arguments); };
        auto send = [&](const QString &text) {
            return command({QStringLiteral("send"), QStringLiteral("--relay"),
                            _relay.url().toString(), QStringLiteral("--key-file"),
                            _daemon.keyFile(), text});
        };
        auto fromPeer = [&](const QString &text) {
            test::await(_peer->append(_box->sealNow(text, peerId)));
        };
        QStringList sent = fromDaemon();

        test::DaemonProcess::Run ran = command({QStringLiteral("pause")});
        QCOMPARE(ran.status, 0);
        QCOMPARE(ran.out, QByteArray("paused\n"));
        QCOMPARE(command({QStringLiteral("mode")}).out, QByteArray("paused\n"));

        // Paused: a copy stays here, a clip from the phone stays off the clipboard, and
        // an explicit send is refused.
        xclipIn("copied while paused");
        QTRY_COMPARE_WITH_TIMEOUT(xclipOut(), QByteArray("copied while paused"), 5000);
        fromPeer(QStringLiteral("from the phone while paused"));
        ran = send(QStringLiteral("sent while paused"));
        QCOMPARE(ran.status, 2);
        QCOMPARE(ran.err, QByteArray("dovrel-cli: Not sent: syncing is paused on this device.\n"));
        QTest::qWait(3000);
        QCOMPARE(xclipOut(), QByteArray("copied while paused"));
        QCOMPARE(fromDaemon(), sent);

        // Resumed: what was copied while paused is still not sent; the next copy is.
        ran = command({QStringLiteral("resume")});
        QCOMPARE(ran.status, 0);
        QCOMPARE(ran.out, QByteArray("send-receive\n"));
        QTest::qWait(3000);
        QCOMPARE(fromDaemon(), sent);
        QCOMPARE(xclipOut(), QByteArray("copied while paused"));
        xclipIn("copied after resuming");
        sent.append(QStringLiteral("copied after resuming"));
        QTRY_COMPARE_WITH_TIMEOUT(fromDaemon(), sent, 10000);

        // Only send: copies go out, the phone's clips are not put on the clipboard.
        QCOMPARE(command({QStringLiteral("mode"), QStringLiteral("send")}).status, 0);
        fromPeer(QStringLiteral("from the phone to a sender"));
        QTest::qWait(3000);
        QCOMPARE(xclipOut(), QByteArray("copied after resuming"));
        xclipIn("copied on a sender");
        sent.append(QStringLiteral("copied on a sender"));
        QTRY_COMPARE_WITH_TIMEOUT(fromDaemon(), sent, 10000);

        // Only receive: the phone's clips are applied, copies stay here.
        QCOMPARE(command({QStringLiteral("mode"), QStringLiteral("receive")}).status, 0);
        QCOMPARE(command({QStringLiteral("mode")}).out, QByteArray("receive\n"));
        fromPeer(QStringLiteral("from the phone to a receiver"));
        QTRY_COMPARE_WITH_TIMEOUT(xclipOut(), QByteArray("from the phone to a receiver"), 20000);
        xclipIn("copied on a receiver");
        ran = send(QStringLiteral("sent from a receiver"));
        QCOMPARE(ran.status, 2);
        QCOMPARE(ran.err, QByteArray("dovrel-cli: Not sent: this device only receives.\n"));
        QTest::qWait(3000);
        QCOMPARE(fromDaemon(), sent);

        ran = command({QStringLiteral("mode"), QStringLiteral("sideways")});
        QCOMPARE(ran.status, 2);
        QVERIFY(ran.err.contains("Unknown mode 'sideways'"));
        QCOMPARE(command({QStringLiteral("mode")}).out, QByteArray("receive\n"));
        QCOMPARE(command({QStringLiteral("resume")}).status, 0);
    }

    // Sync texts off: a text from another device is not pasted here.
    void textsSwitchedOffAreNotPasted() {
        xclipIn("on the clipboard before");
        QTest::qWait(1000);
        setKinds(SyncKinds{false, true, SyncKinds::defaultImageLimit});
        test::await(_peer->append(_box->sealNow(QStringLiteral("while texts are off"), peerId)));
        QTest::qWait(2000);
        QCOMPARE(xclipOut(), QByteArray("on the clipboard before"));
        setKinds(SyncKinds{});
        // Decisions are made in order: once this one is pasted, the earlier one was judged.
        test::await(_peer->append(_box->sealNow(QStringLiteral("texts back on"), peerId)));
        QTRY_COMPARE_WITH_TIMEOUT(xclipOut(), QByteArray("texts back on"), 20000);
    }

    // Sync texts off: a text copied here right after is not sent, not even once texts are
    // switched on again; the next copy is.
    void textsSwitchedOffAreNotSent() {
        QStringList sent = fromDaemon();
        setKinds(SyncKinds{false, true, SyncKinds::defaultImageLimit});
        xclipIn("copied while texts are off");
        QTRY_COMPARE_WITH_TIMEOUT(xclipOut(), QByteArray("copied while texts are off"), 5000);
        QTest::qWait(3000);
        QCOMPARE(fromDaemon(), sent);
        setKinds(SyncKinds{});
        QTest::qWait(2000);
        QCOMPARE(fromDaemon(), sent);
        xclipIn("copied with texts on");
        sent.append(QStringLiteral("copied with texts on"));
        QTRY_COMPARE_WITH_TIMEOUT(fromDaemon(), sent, 10000);
    }
};

QTEST_MAIN(TestDaemonClipboardE2e)
#include "tst_daemon_clipboard_e2e.moc"
