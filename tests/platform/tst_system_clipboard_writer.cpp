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
    void replacesTheContentWithPlainText() {
        auto *image = new QMimeData;
        image->setData(QStringLiteral("image/png"), QByteArray("\x89PNG"));
        QGuiApplication::clipboard()->setMimeData(image);

        SystemClipboardWriter writer;
        test::await(writer.setText(QStringLiteral("copied back\nsecond line")));
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("copied back\nsecond line"));
        QVERIFY(!QGuiApplication::clipboard()->mimeData()->hasFormat(QStringLiteral("image/png")));
    }
};

QTEST_MAIN(TestSystemClipboardWriter)
#include "tst_system_clipboard_writer.moc"
