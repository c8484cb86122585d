// A controller on the test session's X11 display, with the desktop's real clipboard,
// synced through a real relay with a second device that has a fake clipboard. xclip
// plays the other programs of the desktop.

#include "app/clip_controller.h"
#include "core/pairing/pairing_key.h"
#include "platform/fake_clipboard.h"
#include "platform/system_clipboard.h"
#include "relay/relay_fixture.h"
#include "support/await.h"
#include "support/images.h"
#include "support/x11_clipboard.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

namespace {

/// Another program takes the clipboard: xclip stays as its owner in the background
/// until someone else takes it.
void xclipIn(const QByteArray &data, const QString &target) {
    auto *process = new QProcess(qApp);
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->start(QStringLiteral("xclip"),
                   {QStringLiteral("-selection"), QStringLiteral("clipboard"), QStringLiteral("-t"),
                    target, QStringLiteral("-i")});
    process->waitForStarted();
    process->write(data);
    process->closeWriteChannel();
}

QByteArray fakePng(const test::FakeClipboard &clipboard) {
    return clipboard.mimeData() ? clipboard.mimeData()->data(QStringLiteral("image/png"))
                                : QByteArray();
}

} // namespace

class TestClipboardX11E2e : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    relaytest::RelayProcess _relay;
    PairingKey _key = PairingKey::generate();
    QtSystemClipboard _desktop;
    test::FakeClipboard _otherClipboard;
    std::unique_ptr<ClipController> _onDisplay;
    std::unique_ptr<ClipController> _other;
    /// Moves both devices' clocks ahead, past the quiet time after a remote image.
    std::chrono::seconds _skew{0};

    std::unique_ptr<ClipController> controllerFor(SystemClipboard *clipboard, const QString &id) {
        ClipController::Dependencies deps;
        deps.clipboard = clipboard;
        deps.preferences =
            std::make_shared<SettingsPreferences>(_dir.filePath(id + QStringLiteral(".conf")));
        deps.relayUrl = _relay.url();
        deps.clock = [this] { return Timestamp::now() + _skew; };
        auto controller = std::make_unique<ClipController>(id, deps);
        test::await(controller->start(_key));
        return controller;
    }

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != u"xcb") {
            QSKIP("needs an X11 display (run through scripts/test-session.sh)");
        }
        QVERIFY(_relay.start());
        _onDisplay = controllerFor(&_desktop, QStringLiteral("dev-x11aaa"));
        _other = controllerFor(&_otherClipboard, QStringLiteral("dev-x11bbb"));
        QTRY_VERIFY(_onDisplay->connected() && _other->connected());
    }

    void cleanupTestCase() {
        _onDisplay.reset();
        _other.reset();
    }

    void textCopiedByAnotherProgramIsSent() {
        xclipIn("copied in a terminal", QStringLiteral("UTF8_STRING"));
        QTRY_COMPARE_WITH_TIMEOUT(_otherClipboard.text(), QStringLiteral("copied in a terminal"),
                                  10000);
    }

    void pngCopiedByAnotherProgramIsSent() {
        const QByteArray png = test::pngOf(Qt::magenta, 40, 30);
        xclipIn(png, QStringLiteral("image/png"));
        QTRY_COMPARE_WITH_TIMEOUT(fakePng(_otherClipboard), png, 10000);
        // The clipboard is written before the history is projected: the next test counts
        // the other device's items, so it starts only once the picture is among them.
        QTRY_VERIFY_WITH_TIMEOUT(!_other->items().isEmpty() && _other->items().front().isImage(),
                                 10000);
    }

    void remoteTextCanBePastedAndIsNotSentBack() {
        const int before = _other->items().size();
        _otherClipboard.setText(QStringLiteral("from the other device"));
        QTRY_COMPARE_WITH_TIMEOUT(test::xclipOut(QStringLiteral("UTF8_STRING")),
                                  QByteArray("from the other device"), 10000);
        QTRY_COMPARE(_other->items().size(), before + 1);
        QTest::qWait(500);
        QCOMPARE(_other->items().size(), before + 1);
        QCOMPARE(_other->items().front().device, _other->deviceName());
    }

    void remoteImageCanBePastedAndIsNotSentBack() {
        // The other device received an image a moment ago; its own images wait 3 s.
        _skew += std::chrono::seconds(4);
        const int before = _other->items().size();
        const QByteArray png = test::pngOf(Qt::darkGreen, 40, 30);
        auto data = std::make_unique<QMimeData>();
        data->setData(QStringLiteral("image/png"), png);
        _otherClipboard.setMimeData(std::move(data));
        QTRY_COMPARE_WITH_TIMEOUT(test::xclipOut(QStringLiteral("image/png")), png, 10000);
        QTest::qWait(500);
        QCOMPARE(_other->items().size(), before + 1);
    }
};

QTEST_MAIN(TestClipboardX11E2e)
#include "tst_clipboard_x11_e2e.moc"
