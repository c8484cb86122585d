// The image clipboard against the real X11 clipboard, with xclip as the other program.

#include "platform/image_clipboard.h"
#include "platform/system_clipboard.h"
#include "support/await.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

namespace dovrel {

namespace {

QString fixturePath(const QString &name) {
    return QStringLiteral(DOVREL_TEST_SOURCE_DIR "/../fixtures/") + name;
}

QByteArray fixture(const QString &name) {
    QFile file(fixturePath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("missing fixture %s", qPrintable(name));
    }
    return file.readAll();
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
