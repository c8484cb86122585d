// The Wayland clipboard against a real compositor (sway, headless; run through
// scripts/wayland-session.sh), with wl-copy and wl-paste as the other programs. No
// window of this process exists, so nothing here has the focus.

#include "platform/clipboard_backend.h"
#include "platform/file_clipboard.h"
#include "platform/image_clipboard.h"
#include "platform/privacy.h"
#include "platform/wayland_data_control_clipboard.h"
#include "support/await.h"
#include "support/images.h"
#include "support/wl_clipboard.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

namespace dovrel {

using namespace Qt::Literals::StringLiterals;

namespace {

using dovrel::test::fixture;

} // namespace

class TstWaylandDataControlClipboard : public QObject {
    Q_OBJECT

    std::unique_ptr<SystemClipboard> _clipboard;

    WaylandDataControlClipboard *wayland() const {
        return qobject_cast<WaylandDataControlClipboard *>(_clipboard.get());
    }

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != u"wayland") {
            QSKIP("needs a Wayland compositor (run through scripts/wayland-session.sh)");
        }
        // What the program composes on a Wayland session.
        ChosenClipboard chosen = makeSystemClipboard();
        QVERIFY(chosen.seesCopiesInBackground);
        _clipboard = std::move(chosen.clipboard);
        QVERIFY(wayland() != nullptr);
        QVERIFY(QStringList({QStringLiteral("ext_data_control_manager_v1"),
                             QStringLiteral("zwlr_data_control_manager_v1")})
                    .contains(wayland()->protocolName()));
    }

    void choosesXWaylandOnlyWithoutDataControl_data() {
        QTest::addColumn<QByteArray>("userPlatform"); // QT_QPA_PLATFORM; empty when unset
        QTest::addColumn<bool>("compositorAnswers");
        QTest::addColumn<bool>("xwayland");       // DISPLAY is set
        QTest::addColumn<QByteArray>("platform"); // QT_QPA_PLATFORM afterwards
        QTest::newRow("data control") << QByteArray() << true << true << QByteArray();
        QTest::newRow("no data control, XWayland") << QByteArray() << false << true << "xcb"_ba;
        QTest::newRow("no data control, no XWayland")
            << QByteArray() << false << false << QByteArray();
        QTest::newRow("the user's choice") << "wayland"_ba << false << true << "wayland"_ba;
    }
    void choosesXWaylandOnlyWithoutDataControl() {
        QFETCH(QByteArray, userPlatform);
        QFETCH(bool, compositorAnswers);
        QFETCH(bool, xwayland);
        QFETCH(QByteArray, platform);
        const QByteArray saved[] = {qgetenv("QT_QPA_PLATFORM"), qgetenv("WAYLAND_DISPLAY"),
                                    qgetenv("DISPLAY")};
        const auto setOrUnset = [](const char *name, const QByteArray &value) {
            if (value.isEmpty()) {
                qunsetenv(name);
            } else {
                qputenv(name, value);
            }
        };
        setOrUnset("QT_QPA_PLATFORM", userPlatform);
        if (!compositorAnswers) {
            // A socket nobody listens on stands for a compositor without data control:
            // both leave a program on Wayland seeing copies only in front.
            qputenv("WAYLAND_DISPLAY", QFile::encodeName(QDir::tempPath()) + "/dovrel-no-wayland");
        }
        setOrUnset("DISPLAY", xwayland ? ":99"_ba : QByteArray());

        chooseDisplayPlatform();
        const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");

        setOrUnset("QT_QPA_PLATFORM", saved[0]);
        setOrUnset("WAYLAND_DISPLAY", saved[1]);
        setOrUnset("DISPLAY", saved[2]);
        QCOMPARE(chosen, platform);
    }

    void cleanup() {
        // The next case starts from a clipboard of ours, with every report of the last
        // case handled: the compositor asks us for the text only after sending them.
        _clipboard->setText(QStringLiteral("between cases"));
        QTRY_COMPARE_WITH_TIMEOUT(test::wlPaste(QStringLiteral("text/plain")),
                                  QByteArray("between cases"), 5000);
    }

    void readsWhatAnotherProgramCopies_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("text") << QStringLiteral("text/plain;charset=utf-8")
                              << QStringLiteral("copied in a Wayland app — ünïcode").toUtf8();
        QTest::newRow("png") << QStringLiteral("image/png")
                             << fixture(QStringLiteral("picture_48x32.png"));
        QTest::newRow("jpeg") << QStringLiteral("image/jpeg")
                              << fixture(QStringLiteral("picture_48x32.jpg"));
        QTest::newRow("bmp") << QStringLiteral("image/bmp")
                             << fixture(QStringLiteral("picture_48x32.bmp"));
        QTest::newRow("html") << QStringLiteral("text/html")
                              << QByteArray("<p>a <b>formatted</b> copy</p>");
        // A file manager's copy of files.
        QTest::newRow("url list") << fileclipboard::uriListType
                                  << QByteArray("file:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n");
        QTest::newRow("gnome files") << fileclipboard::gnomeFilesType
                                     << QByteArray("copy\nfile:///tmp/a%20b.txt\nfile:///tmp/c");
    }
    void readsWhatAnotherProgramCopies() {
        QFETCH(QString, type);
        QFETCH(QByteArray, data);
        QSignalSpy changed(_clipboard.get(), &SystemClipboard::changed);
        test::wlCopy(data, type, this);
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
        const std::optional<QByteArray> image = test::await(ImageClipboard(*_clipboard).read());
        if (type.startsWith(u"image/")) {
            QCOMPARE(image.value_or(QByteArray()), data);
        } else if (type == u"text/html") {
            // The formatting is read beside the text, for a clip that carries both.
            QVERIFY(!image);
            QCOMPARE(_clipboard->mimeData()->html(), QString::fromUtf8(data));
        } else if (type == fileclipboard::uriListType || type == fileclipboard::gnomeFilesType) {
            QVERIFY(!image);
            QCOMPARE(fileclipboard::localFiles(_clipboard->mimeData()).value_or(QStringList()),
                     QStringList({u"/tmp/a b.txt"_s, u"/tmp/c"_s}));
        } else {
            QVERIFY(!image);
            QCOMPARE(_clipboard->text(), QString::fromUtf8(data));
        }
    }

    void ownWriteIsReportedOnceAndServed() {
        QSignalSpy changed(_clipboard.get(), &SystemClipboard::changed);
        _clipboard->setText(QStringLiteral("from another device"));
        // Reported as the write is made, as QClipboard does, so that the echo rules see
        // it; the compositor's own report of it is not a second change.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(test::wlPaste(QStringLiteral("text/plain")), QByteArray("from another device"));
        QTest::qWait(300);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(_clipboard->text(), QStringLiteral("from another device"));

        // Another program's copy replaces ours.
        test::wlCopy("then copied here", QStringLiteral("text/plain"), this);
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 5000);
        QCOMPARE(_clipboard->text(), QStringLiteral("then copied here"));
    }

    void jpegIsOfferedAsItIsAndAsPngOnRequest() {
        const QByteArray jpeg = fixture(QStringLiteral("picture_48x32.jpg"));
        test::await(ImageClipboard(*_clipboard).write(jpeg));
        const QStringList types = test::wlPasteTypes();
        QVERIFY2(types.contains(u"image/jpeg") && types.contains(u"image/png"),
                 qPrintable(types.join(u' ')));
        QCOMPARE(test::wlPaste(QStringLiteral("image/jpeg")), jpeg);
        const QByteArray png = test::wlPaste(QStringLiteral("image/png"));
        QVERIFY(png.startsWith("\x89PNG"));
        QCOMPARE(QImage::fromData(png).size(), QSize(48, 32));
        // Our own item is still what the image clipboard reads: the bytes it was given.
        QCOMPARE(test::await(ImageClipboard(*_clipboard).read()).value_or(QByteArray()), jpeg);
    }

    void passwordIsNotRead() {
        // A password manager's copy, from another client of the compositor.
        std::unique_ptr<WaylandDataControlClipboard> passwordManager =
            WaylandDataControlClipboard::connectToCompositor();
        QVERIFY(passwordManager);
        QSignalSpy changed(_clipboard.get(), &SystemClipboard::changed);
        passwordManager->setMimeData(
            std::unique_ptr<QMimeData>(concealedText(QStringLiteral("hunter2"))));
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 5000);
        QVERIFY(isConcealed(_clipboard->mimeData()));
        QCOMPARE(_clipboard->text(), QString());
        // Other programs still paste it.
        QCOMPARE(test::wlPaste(QStringLiteral("text/plain")), QByteArray("hunter2"));
    }

    void hungSourceDoesNotHoldTheClipboard() {
        // Another program takes the clipboard and then stops answering: its pipe stays
        // open and empty. The read gives up within its bound while the event loop goes
        // on, and the change is reported without content.
        QSemaphore copied;
        QSemaphore release;
        std::unique_ptr<QThread> hung(QThread::create([&copied, &release] {
            auto clipboard = WaylandDataControlClipboard::connectToCompositor();
            if (clipboard) {
                auto data = std::make_unique<QMimeData>();
                data->setText(QStringLiteral("never delivered"));
                clipboard->setMimeData(std::move(data));
            }
            copied.release();
            // Serves nothing until the test is done.
            release.tryAcquire(1, 30000);
        }));
        QSignalSpy changed(_clipboard.get(), &SystemClipboard::changed);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start(100);
        hung->start();
        QVERIFY(copied.tryAcquire(1, 10000));
        QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 15000);
        QCOMPARE(_clipboard->text(), QString());
        QVERIFY2(ticks >= 20, qPrintable(QString::number(ticks)));
        release.release();
        QVERIFY(hung->wait(10000));
    }
};

} // namespace dovrel

QTEST_MAIN(dovrel::TstWaylandDataControlClipboard)
#include "tst_wayland_data_control_clipboard.moc"
