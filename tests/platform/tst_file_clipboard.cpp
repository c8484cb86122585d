/*
 * Tests the conversion between file paths and the clipboard formats file managers use:
 * text/uri-list and the GNOME copied-files list. localFiles must give paths only when every entry
 * is a local file, and otherwise nothing. mimeDataFor must write both formats and a plain-text
 * copy that localFiles can read back.
 */
#include "platform/file_clipboard.h"

#include <QTest>

using namespace dovrel;
using namespace Qt::StringLiterals;

class TestFileClipboard : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Percent escapes are decoded to UTF-8 paths. Any web link, a file URL naming another host, or
    // an empty list makes the whole result empty. The GNOME format must begin with a verb line.
    void readsWhatFileManagersWrite_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QStringList>("paths");
        const QStringList two{u"/home/ann/a b.txt"_s, u"/home/ann/Grüße"_s};
        const QByteArray urls =
            "file:///home/ann/a%20b.txt\r\nfile:///home/ann/Gr%C3%BC%C3%9Fe\r\n";
        const QString gnome = fileclipboard::gnomeFilesType;
        const QString uris = fileclipboard::uriListType;
        // clang-format off
        QTest::newRow("uri list") << uris << urls << two;
        QTest::newRow("uri list with a comment") << uris << "# from a file manager\n" + urls << two;
        QTest::newRow("GNOME copy") << gnome << QByteArray("copy\nfile:///home/ann/a%20b.txt\nfile:///home/ann/Gr%C3%BC%C3%9Fe") << two;
        // A cut is sent as a copy: the files are not moved anywhere.
        QTest::newRow("GNOME cut") << gnome << QByteArray("cut\nfile:///home/ann/a%20b.txt") << QStringList{two.front()};
        // A web page's links are a text, not files.
        QTest::newRow("web links") << uris << QByteArray("https://example.com/a\r\n") << QStringList();
        // One non-local entry empties the whole result, even though the other entry is a local
        // file.
        QTest::newRow("a file and a link") << uris << QByteArray("file:///tmp/a\r\nhttps://example.com/\r\n") << QStringList();
        QTest::newRow("another host's file") << uris << QByteArray("file://server/share/a\r\n") << QStringList();
        QTest::newRow("empty list") << uris << QByteArray("\r\n") << QStringList();
        QTest::newRow("GNOME list without its verb") << gnome << QByteArray("file:///tmp/a") << QStringList();
        // clang-format on
    }

    // The extra text/plain is a decoy the reader must ignore. A result is present exactly when the
    // row expects at least one path.
    void readsWhatFileManagersWrite() {
        QFETCH(QString, format);
        QFETCH(QByteArray, data);
        QFETCH(QStringList, paths);
        QMimeData mime;
        mime.setData(format, data);
        mime.setText(u"something else"_s);
        const std::optional<QStringList> read = fileclipboard::localFiles(&mime);
        QCOMPARE(read.value_or(QStringList()), paths);
        QCOMPARE(read.has_value(), !paths.isEmpty());
    }

    // The uri-list ends every entry with CRLF, while the GNOME list starts with "copy" and
    // separates entries by LF with no trailing newline. Reading the item back must give the same
    // paths.
    void writesWhatFileManagersRead() {
        const QStringList paths{u"/home/ann/Downloads/Dovrel/a b.txt"_s,
                                u"/home/ann/Downloads/Dovrel/Grüße"_s};
        const std::unique_ptr<QMimeData> mime = fileclipboard::mimeDataFor(paths);
        QCOMPARE(mime->data(fileclipboard::uriListType),
                 QByteArray("file:///home/ann/Downloads/Dovrel/a%20b.txt\r\n"
                            "file:///home/ann/Downloads/Dovrel/Gr%C3%BC%C3%9Fe\r\n"));
        QCOMPARE(mime->data(fileclipboard::gnomeFilesType),
                 QByteArray("copy\nfile:///home/ann/Downloads/Dovrel/a%20b.txt\n"
                            "file:///home/ann/Downloads/Dovrel/Gr%C3%BC%C3%9Fe"));
        QCOMPARE(mime->text(), paths.join(u'\n'));
        QCOMPARE(fileclipboard::localFiles(mime.get()), std::optional(paths));
    }
};

QTEST_GUILESS_MAIN(TestFileClipboard)
#include "tst_file_clipboard.moc"
