/*
 * Checks that SystemClipboardWriter's setText replaces whatever the system clipboard held. An
 * image is put on the clipboard first, then text alone or text with HTML is written and awaited.
 * Afterwards the clipboard must hold exactly that text, HTML only when some was given, and no
 * image.
 */
#include "platform/system_clipboard_writer.h"
#include "support/await.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>

using namespace dovrel;

class TestSystemClipboardWriter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void replacesTheContent_data() {
        QTest::addColumn<QString>("html");
        QTest::newRow("plain text") << QString();
        QTest::newRow("text with its HTML") << QStringLiteral("<p>copied <b>back</b></p>");
    }

    void replacesTheContent() {
        QFETCH(QString, html);
        auto *image = new QMimeData;
        image->setData(QStringLiteral("image/png"), QByteArray("\x89PNG"));
        QGuiApplication::clipboard()->setMimeData(image);

        SystemClipboardWriter writer;
        test::await(writer.setText(QStringLiteral("copied back\nsecond line"), html));
        const QMimeData *data = QGuiApplication::clipboard()->mimeData();
        QCOMPARE(data->text(), QStringLiteral("copied back\nsecond line"));
        // An empty html string, as in the "plain text" row, must leave no HTML format at all
        // rather than an empty one.
        QCOMPARE(data->hasHtml(), !html.isEmpty());
        if (!html.isEmpty()) {
            QCOMPARE(data->html(), html);
        }
        QVERIFY(!data->hasFormat(QStringLiteral("image/png")));
    }
};

QTEST_MAIN(TestSystemClipboardWriter)
#include "tst_system_clipboard_writer.moc"
