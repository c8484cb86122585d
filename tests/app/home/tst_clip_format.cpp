// The texts of the history cards and previews: relative times, meta lines, the
// monospace rule and the preview headers.
#include "app/clip_format.h"

#include <QTest>

using namespace dovrel;

// Q_DECLARE_METATYPE lets QTest::addColumn and QFETCH carry Timestamp and HistoryItem values in
// the data rows below.
Q_DECLARE_METATYPE(dovrel::Timestamp)
Q_DECLARE_METATYPE(dovrel::HistoryItem)

namespace {

// QDateTime built from a QDate and QTime is in local time, so a clock-time row such as 13:05 reads
// the same in whatever zone the tests run.
Timestamp local(int year, int month, int day, int hour, int minute) {
    return Timestamp::fromDateTime(QDateTime(QDate(year, month, day), QTime(hour, minute)));
}

// Every relative expectation is measured from this fixed instant, 15:00 local, so no row depends
// on the real clock.
const Timestamp now = local(2026, 1, 10, 15, 0);

// Timestamps here count microseconds (they go through fromMicros and micros): a second is 1 000
// 000, a minute 60 000 000, an hour 3 600 000 000.
constexpr qint64 second = 1'000'000;
constexpr qint64 minute = 60 * second;
constexpr qint64 hour = 60 * minute;

// A null size leaves the clip without bytes, which meta reports as 0 KB. Each helper dates its
// clip five minutes before now, which is why every expected meta ends in "5m".
HistoryItem image(QString mime, std::optional<qsizetype> size, QString device = {}) {
    std::optional<QByteArray> bytes;
    if (size) {
        bytes = QByteArray(*size, 'x');
    }
    return HistoryItem(QStringLiteral("aGVsbG8="), QStringLiteral("h"), std::move(device),
                       clipkind::image, std::move(mime), std::move(bytes),
                       Timestamp::fromMicros(now.micros() - 5 * minute));
}

// An empty device stands for a clip from an unnamed device; such a clip has no mime and no bytes.
HistoryItem text(QString body, QString device = {}) {
    return HistoryItem(std::move(body), QStringLiteral("h"), std::move(device), clipkind::text,
                       QString(), std::nullopt, Timestamp::fromMicros(now.micros() - 5 * minute));
}

// A text clip becomes formatted text by carrying the text/html mime and an HTML body, which meta
// is expected to mark with "Formatted".
HistoryItem formatted(QString body, QString html) {
    HistoryItem item = text(std::move(body));
    item.mime = QStringLiteral("text/html");
    item.html = std::move(html);
    return item;
}

// A file clip has an empty body; its files are set after construction, and an empty list stands
// for files whose details have not arrived yet.
HistoryItem files(QList<ClipFile> list) {
    HistoryItem item(QString(), QStringLiteral("h"), QString(), clipkind::file, QString(),
                     std::nullopt, Timestamp::fromMicros(now.micros() - 5 * minute));
    item.files = std::move(list);
    return item;
}

// The third field of ClipFile is always false for these rows.
ClipFile file(QString name, qint64 size) {
    return ClipFile{std::move(name), size, false};
}

} // namespace

class TestClipFormat : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The rows pin the boundaries: any future time and anything under a minute read "just now",
    // minutes and hours truncate (59 min 59 s gives "59m"), and from 24 hours on only the 12-hour
    // clock time is shown, with no date. For example, 24 h before 15:00 is 15:00 the day before,
    // which reads "3:00 PM".
    void rel_data() {
        QTest::addColumn<Timestamp>("time");
        QTest::addColumn<QString>("expected");
        const auto ago = [](qint64 micros) { return Timestamp::fromMicros(now.micros() - micros); };
        // clang-format off
        QTest::newRow("30 s in the future") << ago(-30 * second) << QStringLiteral("just now");
        QTest::newRow("2 h in the future") << ago(-2 * hour) << QStringLiteral("just now");
        QTest::newRow("now") << now << QStringLiteral("just now");
        // minute - 1 is 59 999 999 µs, one microsecond short of the first "1m".
        QTest::newRow("59.999999 s") << ago(minute - 1) << QStringLiteral("just now");
        QTest::newRow("60 s") << ago(minute) << QStringLiteral("1m");
        QTest::newRow("5 min") << ago(5 * minute) << QStringLiteral("5m");
        QTest::newRow("59 min 59 s") << ago(hour - second) << QStringLiteral("59m");
        QTest::newRow("60 min") << ago(hour) << QStringLiteral("1h");
        QTest::newRow("23 h 59 min") << ago(24 * hour - minute) << QStringLiteral("23h");
        QTest::newRow("24 h: clock time") << ago(24 * hour) << QStringLiteral("3:00 PM");
        // Hour 0 reads as 12 AM and 12:30 as 12 PM; hours carry no leading zero while minutes keep
        // two digits.
        QTest::newRow("00:07") << local(2026, 1, 3, 0, 7) << QStringLiteral("12:07 AM");
        QTest::newRow("12:30") << local(2026, 1, 3, 12, 30) << QStringLiteral("12:30 PM");
        QTest::newRow("13:05") << local(2026, 1, 3, 13, 5) << QStringLiteral("1:05 PM");
        QTest::newRow("09:05") << local(2026, 1, 3, 9, 5) << QStringLiteral("9:05 AM");
        QTest::newRow("23:59") << local(2026, 1, 3, 23, 59) << QStringLiteral("11:59 PM");
        QTest::newRow("years ago: still no date") << local(2023, 6, 1, 11, 0) << QStringLiteral("11:00 AM");
        // clang-format on
    }
    void rel() {
        QFETCH(Timestamp, time);
        QFETCH(QString, expected);
        // rel takes now as an argument, so the fixed instant above stands in for the current time.
        QCOMPARE(ClipFormat::rel(time, now), expected);
    }

    // These rows fix when a card switches to the monospace typeface: a single line only, of digits
    // and blanks or starting with a command prefix such as "git " (case-sensitive, blank
    // included), and at most 60 UTF-16 units after the surrounding blanks are trimmed.
    void looksLikeCode_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("code");
        // "git " is 4 units and the x's 56, so sixty sits exactly at the 60-unit limit; one more
        // 'x' gives 61 and turns the answer to false.
        const QString sixty = QStringLiteral("git ") + QString(56, QLatin1Char('x'));
        // clang-format off
        QTest::newRow("digits and a blank") << QStringLiteral("123 456") << true;
        QTest::newRow("digits inside blanks") << QStringLiteral("  4821  ") << true;
        QTest::newRow("git status") << QStringLiteral("git status") << true;
        QTest::newRow("Git status: case counts") << QStringLiteral("Git status") << false;
        QTest::newRow("60 units") << sixty << true;
        QTest::newRow("61 units") << sixty + QLatin1Char('x') << false;
        QTest::newRow("60 units inside blanks") << QStringLiteral("   ") + sixty + QStringLiteral("  ") << true;
        // A line break rules a text out even when each line on its own would count as code.
        QTest::newRow("two lines") << QStringLiteral("echo hi\ngit push") << false;
        QTest::newRow("digits over two lines") << QStringLiteral("12\n34") << false;
        QTest::newRow("inside a word") << QStringLiteral("abcd e") << true;
        QTest::newRow("dollar prompt") << QStringLiteral("$ ls -la") << true;
        QTest::newRow("sudo") << QStringLiteral("sudo apt update") << true;
        QTest::newRow("docker") << QStringLiteral("docker ps") << true;
        QTest::newRow("npm") << QStringLiteral("npm install") << true;
        QTest::newRow("curl") << QStringLiteral("curl -I example.org") << true;
        // Without its trailing blank the prefix does not match, so "git" alone stays prose.
        QTest::newRow("prefix without its blank") << QStringLiteral("git") << false;
        QTest::newRow("prose") << QStringLiteral("Meet at the station at noon") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("blanks only") << QStringLiteral("   ") << false;
        // Dashes are neither digits nor blanks, so a dashed number is not taken for code.
        QTest::newRow("a phone number with dashes") << QStringLiteral("555-0123") << false;
        // clang-format on
    }
    void looksLikeCode() {
        QFETCH(QString, text);
        QFETCH(bool, code);
        QCOMPARE(ClipFormat::looksLikeCode(text), code);
    }

    // Meta lines join their parts with " · " and always end in the relative time; plain text shows
    // the time alone.
    void meta_data() {
        QTest::addColumn<HistoryItem>("item");
        QTest::addColumn<QString>("expected");
        // clang-format off
        QTest::newRow("text") << text(QStringLiteral("hello")) << QStringLiteral("5m");
        QTest::newRow("formatted text") << formatted(QStringLiteral("hello"), QStringLiteral("<b>hello</b>")) << QStringLiteral("Formatted · 5m");
        // Images show PNG only for image/png and JPG for any other mime, gif and none included.
        // The size is bytes / 1024 rounded half up: 511 gives about 0.499 and 0, 512 gives 0.5 and
        // 1, 1536 gives 1.5 and 2, 2560 gives 2.5 and 3, and 6 000 000 gives about 5859.4 and
        // 5859.
        QTest::newRow("png of 1536 bytes") << image(QStringLiteral("image/png"), 1536) << QStringLiteral("PNG · 2 KB · 5m");
        QTest::newRow("jpeg") << image(QStringLiteral("image/jpeg"), 2048) << QStringLiteral("JPG · 2 KB · 5m");
        QTest::newRow("gif reads JPG") << image(QStringLiteral("image/gif"), 1024) << QStringLiteral("JPG · 1 KB · 5m");
        QTest::newRow("no mime reads JPG") << image(QString(), 1024) << QStringLiteral("JPG · 1 KB · 5m");
        QTest::newRow("no bytes") << image(QStringLiteral("image/png"), std::nullopt) << QStringLiteral("PNG · 0 KB · 5m");
        QTest::newRow("511 bytes round down") << image(QStringLiteral("image/png"), 511) << QStringLiteral("PNG · 0 KB · 5m");
        QTest::newRow("512 bytes: half rounds up") << image(QStringLiteral("image/png"), 512) << QStringLiteral("PNG · 1 KB · 5m");
        QTest::newRow("2.5 KB rounds up") << image(QStringLiteral("image/png"), 2560) << QStringLiteral("PNG · 3 KB · 5m");
        QTest::newRow("4K screenshot") << image(QStringLiteral("image/png"), 6'000'000) << QStringLiteral("PNG · 5859 KB · 5m");
        // Files show their count, with "file" or "files", and the summed size in steps of 1000:
        // 340 400 bytes read 340 KB, and 700 000 + 550 000 = 1 250 000 bytes read 1.3 MB. A zero
        // total reads "0 B".
        QTest::newRow("one file") << files({file(QStringLiteral("a.pdf"), 340'400)}) << QStringLiteral("1 file · 340 KB · 5m");
        QTest::newRow("files add up") << files({file(QStringLiteral("a"), 700'000), file(QStringLiteral("b"), 550'000)}) << QStringLiteral("2 files · 1.3 MB · 5m");
        QTest::newRow("an empty file") << files({file(QStringLiteral("a"), 0)}) << QStringLiteral("1 file · 0 B · 5m");
        // With no file details yet, both the count and the size are left out.
        QTest::newRow("files not described yet") << files({}) << QStringLiteral("5m");
        // clang-format on
    }
    void meta() {
        QFETCH(HistoryItem, item);
        QFETCH(QString, expected);
        QCOMPARE(ClipFormat::meta(item, now), expected);
    }

    // Up to three names are joined with ", "; a longer list names the first three and adds "and N
    // more", and an empty list reads "Files".
    void fileNames_data() {
        QTest::addColumn<QList<ClipFile>>("list");
        QTest::addColumn<QString>("expected");
        const ClipFile a = file(QStringLiteral("a.pdf"), 1);
        const ClipFile b = file(QStringLiteral("b.txt"), 1);
        const ClipFile c = file(QStringLiteral("c.png"), 1);
        // clang-format off
        QTest::newRow("none known yet") << QList<ClipFile>{} << QStringLiteral("Files");
        QTest::newRow("one") << QList<ClipFile>{a} << QStringLiteral("a.pdf");
        QTest::newRow("three: all named") << QList<ClipFile>{a, b, c} << QStringLiteral("a.pdf, b.txt, c.png");
        QTest::newRow("five: three and the count") << QList<ClipFile>{a, b, c, a, b} << QStringLiteral("a.pdf, b.txt, c.png and 2 more");
        // fileNames does not escape the name: markup comes back exactly as it was sent.
        QTest::newRow("a name as sent, markup and all") << QList<ClipFile>{file(QStringLiteral("<b>x</b>.txt"), 1)} << QStringLiteral("<b>x</b>.txt");
        // clang-format on
    }
    void fileNames() {
        QFETCH(QList<ClipFile>, list);
        QFETCH(QString, expected);
        QCOMPARE(ClipFormat::fileNames(list), expected);
    }

    // A text header starts with "·", then the device if named, the time and the length; an image
    // header gives the type, the size, the device if named and the time.
    void previewMeta_data() {
        QTest::addColumn<HistoryItem>("item");
        QTest::addColumn<QString>("expected");
        // clang-format off
        QTest::newRow("text with device") << text(QString(120, QLatin1Char('a')), QStringLiteral("Laptop")) << QStringLiteral("· Laptop · 5m · 120 chars");
        QTest::newRow("text without device") << text(QString(12, QLatin1Char('a'))) << QStringLiteral("· 5m · 12 chars");
        // The emoji is one surrogate pair, so "a😀" counts 1 + 2 = 3 units: the length is
        // QString::size, not a count of code points.
        QTest::newRow("chars are UTF-16 units") << text(QStringLiteral("a😀")) << QStringLiteral("· 5m · 3 chars");
        QTest::newRow("image with device") << image(QStringLiteral("image/png"), 1536, QStringLiteral("Laptop")) << QStringLiteral("PNG · 2 KB · Laptop · 5m");
        QTest::newRow("image without device") << image(QStringLiteral("image/webp"), 1536) << QStringLiteral("JPG · 2 KB · 5m");
        // clang-format on
    }
    void previewMeta() {
        QFETCH(HistoryItem, item);
        QFETCH(QString, expected);
        // isImage picks the header builder, so text and image rows can share one data table.
        QCOMPARE(item.isImage() ? ClipFormat::imagePreviewMeta(item, now)
                                : ClipFormat::textPreviewMeta(item, now),
                 expected);
    }

    void deviceKey() {
        // A clip without a device name falls under the key "Unknown device"; a named one uses its
        // name.
        QCOMPARE(ClipFormat::deviceKey(text(QStringLiteral("x"))),
                 QStringLiteral("Unknown device"));
        QCOMPARE(ClipFormat::deviceKey(text(QStringLiteral("x"), QStringLiteral("Phone"))),
                 QStringLiteral("Phone"));
    }
};

// QTEST_GUILESS_MAIN starts only a core application, which is all that string formatting needs.
QTEST_GUILESS_MAIN(TestClipFormat)
#include "tst_clip_format.moc"
