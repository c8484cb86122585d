// Background sync on a Wayland session: `dovrel-cli daemon` runs on Qt's wayland
// platform under a headless compositor (sway, through scripts/wayland-session.sh) with a
// real relay. It has no window, so it never has the focus: wl-copy and wl-paste play the
// other programs of the desktop, a relay client in the test plays another device.

#include "core/backend/websocket_clip_store.h"
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/crypto/primitives.h"
#include "core/pairing/pairing_key.h"
#include "relay/relay_fixture.h"
#include "support/await.h"
#include "support/daemon_process.h"
#include "support/images.h"
#include "support/wl_clipboard.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

namespace {

using dovrel::test::fixture;

const QString peerId = QStringLiteral("dev-phone1");

struct Received {
    QString kind;
    QString mime;
    QString text;
};

} // namespace

class TestWaylandE2e : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    relaytest::RelayProcess _relay;
    PairingKey _key = PairingKey::generate();
    std::shared_ptr<const AesGcmCryptoBox> _box = AesGcmCryptoBox::fromMasterKeySync(_key.bytes());
    test::DaemonProcess _daemon{_dir.path(), _key};
    std::unique_ptr<WebSocketClipStore> _peer;
    /// Every clip the other device received from the daemon.
    QList<Received> _received;

    QStringList textsFromDaemon() const {
        QStringList texts;
        for (const Received &clip : _received) {
            if (clip.kind == u"text") {
                texts.append(clip.text);
            }
        }
        return texts;
    }

private Q_SLOTS:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
            QSKIP("needs a Wayland compositor (run through scripts/wayland-session.sh)");
        }
        QVERIFY(_relay.start());
        // As on a desktop session: Qt picks its platform, the daemon its clipboard.
        _daemon.environment().remove(QStringLiteral("QT_QPA_PLATFORM"));
        _daemon.environment().insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        _daemon.start(QStringLiteral(DOVREL_CLI_BINARY), _relay.url());
        QTRY_VERIFY_WITH_TIMEOUT(_daemon.running(), 20000);
        QVERIFY2(!_daemon.said().contains("not seen"), _daemon.said().constData());

        _peer = WebSocketClipStore::connectTo(_relay.url(), _key.roomTokenNow());
        connect(_peer.get(), &WebSocketClipStore::incoming, this, [this](const RemoteClip &clip) {
            // Who sent it and what it is are inside the seal.
            const OpenedClip opened = _box->openClipNow(clip);
            if (opened.clip.source != peerId) {
                _received.append({opened.clip.kind, opened.clip.mime, opened.text});
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(_peer->isConnected(), 10000);
    }

    void cleanupTestCase() {
        _peer.reset();
        QVERIFY(_daemon.stop());
    }

    void copyInAnotherAppReachesTheOtherDevice() {
        test::wlCopy("copied in a Wayland app", QStringLiteral("text/plain;charset=utf-8"), this);
        QTRY_COMPARE_WITH_TIMEOUT(textsFromDaemon(),
                                  QStringList{QStringLiteral("copied in a Wayland app")}, 10000);
    }

    void clipFromAnotherDeviceIsPastedAndNotSentBack() {
        test::await(_peer->append(_box->sealNow(QStringLiteral("from the phone"), peerId)));
        QTRY_COMPARE_WITH_TIMEOUT(test::wlPaste(QStringLiteral("text/plain")),
                                  QByteArray("from the phone"), 10000);
        QTest::qWait(1500);
        QCOMPARE(textsFromDaemon(), QStringList{QStringLiteral("copied in a Wayland app")});
    }

    void imageCopiedInAnotherAppReachesTheOtherDevice() {
        const QByteArray png = test::pngOf(QColor(20, 140, 90), 40, 24);
        test::wlCopy(png, QStringLiteral("image/png"), this);
        QTRY_COMPARE_WITH_TIMEOUT(_received.size(), 2, 10000);
        QCOMPARE(_received.last().kind, QStringLiteral("image"));
        QCOMPARE(_received.last().mime, QStringLiteral("image/png"));
        QCOMPARE(crypto::decodeBase64Strict(_received.last().text), png);
    }

    void imageFromAnotherDeviceIsPastedAndNotSentBack() {
        const QByteArray jpeg = fixture(QStringLiteral("picture_48x32.jpg"));
        const EncryptedClip clip = _box->sealNow(
            QString::fromLatin1(jpeg.toBase64()),
            ClipDetails{peerId, QString(), clipkind::image, QStringLiteral("image/jpeg")});
        test::await(_peer->append(clip));
        QTRY_COMPARE_WITH_TIMEOUT(test::wlPaste(QStringLiteral("image/jpeg")), jpeg, 10000);
        // Programs that take only PNG get one, made when they ask.
        const QByteArray png = test::wlPaste(QStringLiteral("image/png"));
        QVERIFY(png.startsWith("\x89PNG"));
        QCOMPARE(QImage::fromData(png).size(), QSize(48, 32));
        QTest::qWait(1500);
        QCOMPARE(_received.size(), 2);
    }
};

QTEST_MAIN(TestWaylandE2e)
#include "tst_wayland_e2e.moc"
