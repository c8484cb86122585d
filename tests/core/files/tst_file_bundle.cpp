/*
 * Checks the bundle layout byte for byte: a two-byte big-endian entry count, then for each entry a
 * two-byte name length, the UTF-8 name, one flag byte, an eight-byte content size and the content.
 * The helpers be and entry build the expected bytes without using Writer, so a test can compare
 * Writer::take with them and then parse the same bytes back through index, bytesOf and totalSize.
 * The remaining slots cover reading content straight from a device, the maxEntries limit, and the
 * malformed lists that index refuses with FormatError.
 */
#include "core/files/file_bundle.h"
#include "core/models/errors.h"

#include <QBuffer>
#include <QTest>

using namespace dovrel;
using namespace Qt::StringLiterals;

namespace {

// Writes the low `bytes` bytes of value, most significant first: be(258, 2) takes shift 8 to give
// 0x01, then shift 0 to give 0x02. Bits above that width are dropped.
QByteArray be(quint64 value, int bytes) {
    QByteArray out;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.append(char((value >> shift) & 0xFF));
    }
    return out;
}

QByteArray entry(const QByteArray &name, quint8 flags, const QByteArray &bytes) {
    // The name length counts UTF-8 bytes, not characters: "Grüße.bin" has 9 characters but 11
    // bytes, since ü and ß take two each.
    return be(quint64(name.size()), 2) + name + char(flags) + be(quint64(bytes.size()), 8) + bytes;
}

} // namespace

class TestFileBundle : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void writesTheLayoutAndReadsItBack() {
        filebundle::Writer writer;
        writer.add(u"notes.txt"_s, false, "hello");
        writer.add(u"Fotos.zip"_s, true, QByteArray());
        writer.add(u"Grüße.bin"_s, false, QByteArray("\0\1\2", 3));
        const QByteArray content = writer.take();
        // The count of 3 comes first, then the entries in the order they were added.
        const QByteArray expected = be(3, 2) + entry("notes.txt", 0, "hello") +
                                    entry("Fotos.zip", 1, QByteArray()) +
                                    entry("Grüße.bin", 0, QByteArray("\0\1\2", 3));
        QCOMPARE(content, expected);

        const QList<filebundle::Entry> entries = filebundle::index(content);
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries[0].name, u"notes.txt"_s);
        QCOMPARE(filebundle::bytesOf(content, entries[0]), QByteArrayView("hello"));
        QVERIFY(!entries[0].folder);
        QVERIFY(entries[1].folder);
        QCOMPARE(entries[1].size, 0);
        QCOMPARE(entries[2].name, u"Grüße.bin"_s);
        QCOMPARE(filebundle::bytesOf(content, entries[2]), QByteArrayView("\0\1\2", 3));
        // Only content counts toward the total, 5 + 0 + 3 = 8, with nothing for the count, names
        // or headers.
        QCOMPARE(filebundle::totalSize(entries), 8);
    }

    void readsFromADeviceInPlace() {
        QByteArray source("0123456789");
        QBuffer buffer(&source);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        filebundle::Writer writer;
        writer.addFrom(u"digits"_s, buffer, 10);
        QCOMPARE(writer.take(), be(1, 2) + entry("digits", 0, "0123456789"));

        // A file that shrank since it was measured is an error, not a short entry.
        buffer.seek(4);
        filebundle::Writer shorter;
        // After the first addFrom, seek(4) leaves only 6 of the 10 declared bytes to read, so
        // addFrom throws instead of writing them.
        QVERIFY_THROWS_EXCEPTION(Error, shorter.addFrom(u"digits"_s, buffer, 10));
    }

    void refusesWhatItCannotWrite() {
        filebundle::Writer empty;
        // A writer with no entries refuses to produce content, just as index refuses a count of
        // zero in the "no files" row.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, (void)empty.take());
        filebundle::Writer full;
        // Filling exactly maxEntries succeeds; one more add throws, and what was already written
        // still indexes back to maxEntries entries.
        for (qsizetype i = 0; i < filebundle::maxEntries; ++i) {
            full.add(QString::number(i), false, QByteArray());
        }
        QVERIFY_THROWS_EXCEPTION(ArgumentError, full.add(u"one more"_s, false, QByteArray()));
        QCOMPARE(filebundle::index(full.take()).size(), filebundle::maxEntries);
    }

    void refusesMalformedLists_data() {
        QTest::addColumn<QByteArray>("content");
        const QByteArray one = entry("a", 0, "xyz");
        // 1001 well-formed empty entries follow the count, so the count itself is the only thing
        // wrong.
        QByteArray thousandAndOne = be(1001, 2);
        for (int i = 0; i < 1001; ++i) {
            thousandAndOne += entry("a", 0, QByteArray());
        }
        // clang-format off
        QTest::newRow("empty") << QByteArray();
        // A single byte cannot hold the two-byte count.
        QTest::newRow("count cut") << QByteArray(1, '\0');
        QTest::newRow("no files") << be(0, 2);
        QTest::newRow("over 1000 files") << thousandAndOne;
        QTest::newRow("fewer files than counted") << be(2, 2) + one;
        // The name length says 9, but only one name byte follows.
        QTest::newRow("name past the end") << be(1, 2) + be(9, 2) + "a";
        QTest::newRow("size past the end") << be(1, 2) + be(1, 2) + "a" + char(0) + be(4, 8) + "xyz";
        // The size is the largest 64-bit value with no content after it, large enough that adding
        // it to any offset would wrap in 64 bits.
        QTest::newRow("size beyond any length") << be(1, 2) + be(1, 2) + "a" + char(0) + be(~0ULL, 8);
        // One byte after the last counted entry is refused, so every byte has to belong to a
        // counted entry.
        QTest::newRow("bytes after the last file") << be(1, 2) + one + "!";
        QTest::newRow("name not UTF-8") << be(1, 2) + entry("\xff\xfe", 0, "x");
        // clang-format on
    }

    void refusesMalformedLists() {
        QFETCH(QByteArray, content);
        QVERIFY_THROWS_EXCEPTION(FormatError, (void)filebundle::index(content));
    }

    void ignoresFlagsItDoesNotKnow() {
        const QList<filebundle::Entry> entries =
            filebundle::index(be(1, 2) + entry("a", 0xFE, "x"));
        // 0xFE sets every bit except the one the folder flag uses, and the entry still reads as a
        // plain file.
        QVERIFY(!entries.front().folder);
    }
};

QTEST_GUILESS_MAIN(TestFileBundle)
#include "tst_file_bundle.moc"
