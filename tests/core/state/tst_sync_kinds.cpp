/*
 * Tests the rules that decide, for a given sync setting, whether an outgoing clip is sent, skipped
 * or held, and whether an incoming clip is applied. It also tests how those settings are read from
 * and written to preferences. Tables pair each input with its expected verdict, and one SyncKinds
 * value feeds both judgeOutgoing and applies, so both rules are checked against the same setting.
 * The reading tests store raw strings in in-memory preferences and expect missing, malformed,
 * zero, negative or oversized entries to come back as defaults or as bounded values.
 */
#include "core/models/clip_records.h"
#include "core/state/sync_kinds.h"
#include "support/memory_preferences.h"

#include <QTest>

using namespace dovrel;
using namespace Qt::StringLiterals;
using Outgoing = synckinds::Outgoing;

class TestSyncKinds : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void outgoing_data() {
        QTest::addColumn<bool>("texts");
        QTest::addColumn<bool>("images");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<Outgoing>("verdict");
        // The rows at limit - 1, limit and limit + 1 pin the comparison: an image exactly at the
        // limit is sent, and only one strictly larger is held.
        const qint64 limit = SyncKinds::defaultImageLimit;
        const QString text = clipkind::text;
        const QString image = clipkind::image;
        // clang-format off
        QTest::newRow("text, texts on") << true << true << text << qint64(5) << Outgoing::Send;
        QTest::newRow("text, texts off") << false << true << text << qint64(5) << Outgoing::Skip;
        // The image limit says nothing about texts.
        QTest::newRow("long text, texts on") << true << true << text << limit + 1 << Outgoing::Send;
        QTest::newRow("image under the limit") << true << true << image << limit - 1 << Outgoing::Send;
        QTest::newRow("image at the limit") << true << true << image << limit << Outgoing::Send;
        QTest::newRow("image over the limit") << true << true << image << limit + 1 << Outgoing::Hold;
        QTest::newRow("image, images off") << true << false << image << qint64(5) << Outgoing::Skip;
        // The switch is judged before the size, so a big image with images off is Skip, not Hold.
        QTest::newRow("big image, images off") << true << false << image << limit + 1 << Outgoing::Skip;
        // The texts switch has no bearing on images: with texts off, an image is still sent.
        QTest::newRow("image, texts off") << false << true << image << qint64(5) << Outgoing::Send;
        // clang-format on
    }

    void outgoing() {
        QFETCH(bool, texts);
        QFETCH(bool, images);
        QFETCH(QString, kind);
        QFETCH(qint64, bytes);
        QFETCH(Outgoing, verdict);
        // Built in the order {texts, images, imageLimit}, matching the table's columns.
        const SyncKinds kinds{texts, images, SyncKinds::defaultImageLimit};
        QCOMPARE(synckinds::judgeOutgoing(kinds, kind, bytes), verdict);
        // A clip from another device is applied exactly when its kind is switched on,
        // whatever its size.
        QCOMPARE(synckinds::applies(kinds, kind), kind == clipkind::image ? images : texts);
    }

    void fileLimitIsStoredAndBounded_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<qint64>("read");
        // No stored entry, a non-numeric entry, a negative entry and an entry above
        // sendlimits::fileBytes all read back as that bound.
        const qint64 most = sendlimits::fileBytes;
        // clang-format off
        QTest::newRow("nothing stored: 50 MiB, bounded by one clip") << QString() << most;
        QTest::newRow("25 MB") << u"25000000"_qs << qint64(25'000'000);
        QTest::newRow("more than one clip carries") << u"52428800"_qs << most;
        QTest::newRow("not a number") << u"lots"_qs << most;
        QTest::newRow("negative") << u"-5"_qs << most;
        // clang-format on
    }

    void fileLimitIsStoredAndBounded() {
        QFETCH(QString, stored);
        QFETCH(qint64, read);
        test::MemoryPreferences preferences;
        // A null QString leaves the key unset, which is not the same as storing an empty string.
        if (!stored.isNull()) {
            preferences.setString(synckinds::fileLimitKey, stored);
        }
        QCOMPARE(synckinds::read(preferences).fileLimit, read);
        SyncKinds kinds;
        // A written limit of 10,000,000 must read back unchanged, and files are then judged
        // against fileLimit: 10,000,001 bytes is held, 10,000,000 is sent.
        kinds.fileLimit = 10'000'000;
        synckinds::write(preferences, kinds);
        QCOMPARE(synckinds::read(preferences).fileLimit, qint64(10'000'000));
        QCOMPARE(synckinds::judgeOutgoing(kinds, clipkind::file, 10'000'001), Outgoing::Hold);
        QCOMPARE(synckinds::judgeOutgoing(kinds, clipkind::file, 10'000'000), Outgoing::Send);
        QCOMPARE(synckinds::heldFilesNote(kinds.fileLimit), u"Not sent: larger than 10 MB."_qs);
    }

    void stored_data() {
        QTest::addColumn<QString>("texts");
        QTest::addColumn<QString>("images");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<SyncKinds>("read");
        // A default SyncKinds is the expected result for every unparseable or out-of-range row.
        const SyncKinds defaults;
        // clang-format off
        QTest::newRow("nothing stored") << QString() << QString() << QString() << defaults;
        QTest::newRow("both off, 1 MB") << u"off"_qs << u"off"_qs << u"1000000"_qs << SyncKinds{false, false, 1'000'000};
        // A word of a newer version, or damage, never stops a device syncing.
        QTest::newRow("unknown words") << u"maybe"_qs << u""_qs << u"ten"_qs << defaults;
        // A zero limit is not taken to mean unlimited; the whole entry falls back to the defaults.
        QTest::newRow("no limit") << u"on"_qs << u"on"_qs << u"0"_qs << defaults;
        QTest::newRow("negative limit") << u"on"_qs << u"on"_qs << u"-5"_qs << defaults;
        // A limit above sendlimits::imageBytes is clamped to that value, while both switches keep
        // what was stored.
        QTest::newRow("beyond what the relay takes") << u"on"_qs << u"on"_qs << u"99000000000"_qs
            << SyncKinds{true, true, sendlimits::imageBytes};
        // clang-format on
    }

    void stored() {
        QFETCH(QString, texts);
        QFETCH(QString, images);
        QFETCH(QString, limit);
        QFETCH(SyncKinds, read);
        test::MemoryPreferences preferences;
        // Null values are skipped, so a QString() row leaves its key absent.
        const auto put = [&](const QString &key, const QString &value) {
            if (!value.isNull()) {
                preferences.setString(key, value);
            }
        };
        put(synckinds::textsKey, texts);
        put(synckinds::imagesKey, images);
        put(synckinds::imageLimitKey, limit);
        QCOMPARE(synckinds::read(preferences), read);
    }

    void writtenSettingsReadBack() {
        test::MemoryPreferences preferences;
        for (const qint64 limit : synckinds::imageLimitChoices()) {
            // The parity test makes texts and images differ on every write, so a swapped key or a
            // swapped field would fail the comparison.
            const SyncKinds kinds{limit % 2 == 0, limit % 2 != 0, limit};
            synckinds::write(preferences, kinds);
            // Each write overwrites the previous iteration's values, so the read must return the
            // latest write.
            QCOMPARE(synckinds::read(preferences), kinds);
        }
    }

    void heldNote_data() {
        QTest::addColumn<qint64>("limit");
        QTest::addColumn<QString>("note");
        QTest::newRow("10 MB") << qint64(10'000'000) << u"Not sent: larger than 10 MB."_qs;
        // A limit that is not a whole number of megabytes keeps its fraction in the note, so
        // 1,500,000 bytes reads as 1.5 MB.
        QTest::newRow("1.5 MB") << qint64(1'500'000) << u"Not sent: larger than 1.5 MB."_qs;
    }

    void heldNote() {
        QFETCH(qint64, limit);
        QFETCH(QString, note);
        QCOMPARE(synckinds::heldNote(limit), note);
    }
};

QTEST_GUILESS_MAIN(TestSyncKinds)
#include "tst_sync_kinds.moc"
