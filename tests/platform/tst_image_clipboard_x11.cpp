// The image clipboard against the real X11 clipboard, with xclip as the other program.

#include "platform/image_clipboard.h"
#include "platform/system_clipboard.h"
#include "support/await.h"
#include "support/images.h"
#include "support/sealed_picture.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace dovrel {

namespace {

using dovrel::test::fixture;
using dovrel::test::fixturePath;

/// A picture with detail in every part, so that decoders that cut corners differ.
QByteArray encodedPicture(const QSize &size, const char *format) {
    QImage image(size, QImage::Format_ARGB32);
    quint32 noise = 2166136261u;
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            noise = noise * 1664525u + 1013904223u;
            line[x] =
                qRgba((x * 255) / size.width(), (y * 255) / size.height(), int(noise >> 24), 255);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format)) {
        qFatal("cannot encode %s", format);
    }
    return bytes;
}

} // namespace

class TstImageClipboardX11 : public QObject {
    Q_OBJECT

    /// Runs xclip to read the clipboard. This process owns the clipboard and must keep
    /// answering xclip's requests, so the event loop runs while xclip works.
    QByteArray xclipOut(const QString &target) {
        QProcess xclip;
        QSignalSpy finished(&xclip, &QProcess::finished);
        xclip.start(QStringLiteral("xclip"),
                    {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                     QStringLiteral("-t"), target, QStringLiteral("-o")});
        if (!finished.wait(10000) || xclip.exitCode() != 0) {
            qWarning("xclip -o %s failed: %s", qPrintable(target),
                     xclip.readAllStandardError().constData());
            return {};
        }
        return xclip.readAllStandardOutput();
    }

private slots:
    void initTestCase() {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
            QSKIP("needs an X display");
        }
        if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty()) {
            QSKIP("needs xclip");
        }
    }

    void otherProgramsGetOwnFormatAndConvertedPng() {
        QtSystemClipboard clipboard;
        const QByteArray jpeg = fixture(QStringLiteral("picture_48x32.jpg"));
        test::await(ImageClipboard(clipboard).write(jpeg));

        const QList<QByteArray> targets = xclipOut(QStringLiteral("TARGETS")).split('\n');
        QVERIFY2(targets.contains("image/jpeg"), targets.join(' ').constData());
        QVERIFY2(targets.contains("image/png"), targets.join(' ').constData());

        QCOMPARE(xclipOut(QStringLiteral("image/jpeg")), jpeg);
        const QByteArray png = xclipOut(QStringLiteral("image/png"));
        QVERIFY(png.startsWith("\x89PNG"));
        QCOMPARE(QImage::fromData(png, "PNG").size(), QSize(48, 32));
    }

    // What this program writes, it must recognise when its own change handler reads it
    // back, and so must any reader of the PNG it offers: otherwise copying an image back
    // from the history sends it again, converted and larger.
    void writtenImageKeepsItsFingerprint_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("large JPEG") << encodedPicture(QSize(3000, 2000), "jpg");
        QTest::newRow("WebP") << encodedPicture(QSize(900, 600), "webp");
        QTest::newRow("GIF") << fixture(QStringLiteral("picture_48x32.gif"));
        QTest::newRow("TIFF") << encodedPicture(QSize(900, 600), "tiff");
        QTest::newRow("BMP") << encodedPicture(QSize(900, 600), "bmp");
        QTest::newRow("PNG") << encodedPicture(QSize(900, 600), "png");
    }

    void writtenImageKeepsItsFingerprint() {
        QFETCH(QByteArray, bytes);
        QtSystemClipboard clipboard;
        ImageClipboard images(clipboard);
        const std::optional<QString> written = test::await(ImageClipboard::fingerprint(bytes));
        QVERIFY(written);
        test::await(images.write(bytes));

        const std::optional<QByteArray> readBack = test::await(images.read());
        QVERIFY(readBack);
        QCOMPARE(test::await(ImageClipboard::fingerprint(*readBack)), written);

        // Another program that takes the PNG sees the same pixels.
        const QByteArray png = xclipOut(QStringLiteral("image/png"));
        QVERIFY(png.startsWith("\x89PNG"));
        QCOMPARE(test::await(ImageClipboard::fingerprint(png)), written);
    }

    // A PNG that came as a clip goes on the clipboard sealed and is opened for each
    // paste; one that can no longer be opened gives the paste nothing, and no crash. A
    // PNG too large to open while a paste waits is held as bytes, so it is pasted even
    // when its clip could no longer be opened.
    void sealedPngIsOpenedWhenPasted_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("openable");
        QTest::newRow("sealed by the group") << QSize(900, 600) << true;
        QTest::newRow("sealed under another key") << QSize(900, 600) << false;
        QTest::newRow("over 1.5 MiB, held") << QSize(1600, 1200) << false;
    }
    void sealedPngIsOpenedWhenPasted() {
        QFETCH(QSize, size);
        QFETCH(bool, openable);
        const QByteArray png = encodedPicture(size, "png");
        const bool held = png.size() > 3 * 1024 * 1024 / 2;
        QCOMPARE(held, size.width() > 1000);
        const std::shared_ptr<const SealedPicture> picture = test::sealedPicture(png, openable);

        QtSystemClipboard clipboard;
        ImageClipboard images(clipboard);
        test::await(images.write(png, picture));

        const QList<QByteArray> targets = xclipOut(QStringLiteral("TARGETS")).split('\n');
        QVERIFY2(targets.contains("image/png"), targets.join(' ').constData());
        const bool pasted = openable || held;
        if (!pasted) {
            QTest::ignoreMessage(QtWarningMsg,
                                 "ImageClipboard: the image on the clipboard could not be opened");
        }
        QCOMPARE(xclipOut(QStringLiteral("image/png")), pasted ? png : QByteArray());
        // This program's own change handler reads it back without asking the item.
        const std::optional<QByteArray> readBack = test::await(images.read());
        QCOMPARE(readBack, pasted ? std::optional<QByteArray>(png) : std::nullopt);
    }

    void readsWhatAnotherProgramCopied() {
        QtSystemClipboard clipboard;
        QProcess xclip;
        // -quiet keeps xclip in the foreground, so this test owns it and ends it.
        xclip.start(QStringLiteral("xclip"),
                    {QStringLiteral("-quiet"), QStringLiteral("-selection"),
                     QStringLiteral("clipboard"), QStringLiteral("-t"), QStringLiteral("image/gif"),
                     QStringLiteral("-i"), fixturePath(QStringLiteral("picture_48x32.gif"))});
        QVERIFY(xclip.waitForStarted());

        const QByteArray gif = fixture(QStringLiteral("picture_48x32.gif"));
        QTRY_COMPARE_WITH_TIMEOUT(test::await(ImageClipboard(clipboard).read()),
                                  std::optional<QByteArray>(gif), 10000);

        // Taking the clipboard back ends xclip.
        QSignalSpy finished(&xclip, &QProcess::finished);
        clipboard.setText(QStringLiteral("done"));
        if (!finished.wait(10000)) {
            xclip.kill();
            xclip.waitForFinished();
        }
        QCOMPARE(test::await(ImageClipboard(clipboard).read()), std::nullopt);
    }
};

} // namespace dovrel

QTEST_MAIN(dovrel::TstImageClipboardX11)
#include "tst_image_clipboard_x11.moc"
