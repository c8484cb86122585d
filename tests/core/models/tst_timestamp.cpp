/*
 * Checks Timestamp's conversion between ISO 8601 text and microseconds since the epoch, in both
 * directions. parseIso gives an empty optional for text it refuses, and in every row toIso writes
 * UTC ending in Z. Most rows name the same instant, so offsets and fractions can be compared at a
 * glance.
 */
#include "core/models/timestamp.h"

#include <QTest>

using namespace dovrel;

class TestTimestamp : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void parseIso_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("micros"); // -1: refused

        // 2026-01-02T03:04:05Z is 1767323045 seconds after the epoch.
        // clang-format off
        QTest::newRow("micros Z")        << QStringLiteral("2026-01-02T03:04:05.123456Z") << qint64(1767323045123456);
        QTest::newRow("millis Z")        << QStringLiteral("2026-01-02T03:04:05.123Z")    << qint64(1767323045123000);
        QTest::newRow("no fraction")     << QStringLiteral("2026-01-02T03:04:05Z")        << qint64(1767323045000000);
        // Digits past the sixth are cut, not rounded: .123456789 gives 123456 micros.
        QTest::newRow("nanos truncated") << QStringLiteral("2026-01-02T03:04:05.123456789Z") << qint64(1767323045123456);
        // 05:04:05.1 at +02:00 is 03:04:05.1 UTC, and a one-digit fraction means 100,000 micros.
        QTest::newRow("offset")          << QStringLiteral("2026-01-02T05:04:05.1+02:00") << qint64(1767323045100000);
        // 22:04:05 on the 1st at -05:00 is 03:04:05 UTC on the 2nd, and the offset is accepted
        // without a colon.
        QTest::newRow("negative offset") << QStringLiteral("2026-01-01T22:04:05-0500")    << qint64(1767323045000000);
        QTest::newRow("garbage")         << QStringLiteral("yesterday")                  << qint64(-1);
        QTest::newRow("bad month")       << QStringLiteral("2026-13-02T03:04:05Z")        << qint64(-1);
        // Anything after the zone makes the whole text a refusal.
        QTest::newRow("trailing text")   << QStringLiteral("2026-01-02T03:04:05Zjunk")    << qint64(-1);
        QTest::newRow("empty")           << QString()                                      << qint64(-1);
        // clang-format on
    }

    void parseIso() {
        QFETCH(QString, text);
        QFETCH(qint64, micros);
        const auto parsed = Timestamp::parseIso(text);
        if (micros < 0) {
            QVERIFY(!parsed.has_value());
        } else {
            QVERIFY(parsed.has_value());
            QCOMPARE(parsed->micros(), micros);
        }
    }

    void toIso_data() {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("iso");
        // clang-format off
        QTest::newRow("microseconds shown") << qint64(1767323045123456) << QStringLiteral("2026-01-02T03:04:05.123456Z");
        // toIso writes six fractional digits only when the last three are not all zero, otherwise
        // three, so a whole second still shows .000.
        QTest::newRow("zero micros hidden") << qint64(1767323045123000) << QStringLiteral("2026-01-02T03:04:05.123Z");
        QTest::newRow("whole second")       << qint64(1767323045000000) << QStringLiteral("2026-01-02T03:04:05.000Z");
        QTest::newRow("micros only")        << qint64(1767323045000007) << QStringLiteral("2026-01-02T03:04:05.000007Z");
        // -1 micro is the last microsecond of 1969, so a negative value counts back from the
        // epoch.
        QTest::newRow("before the epoch")   << qint64(-1)               << QStringLiteral("1969-12-31T23:59:59.999999Z");
        // clang-format on
    }

    void toIso() {
        QFETCH(qint64, micros);
        QFETCH(QString, iso);
        const Timestamp t = Timestamp::fromMicros(micros);
        QCOMPARE(t.toIso(), iso);
        // Each written form must parse back to the same instant.
        QCOMPARE(Timestamp::parseIso(iso), std::optional<Timestamp>(t));
    }
};

QTEST_GUILESS_MAIN(TestTimestamp)
#include "tst_timestamp.moc"
