// The rows of the history list: grouping by device, group and card order, collapsed
// groups, and updates that move, insert and remove rows instead of resetting them.
#include "app/history_list_model.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

using namespace dovrel;

namespace {

// Descriptor minutes count from this instant, and it is also the now given to every update.
const Timestamp base = Timestamp::fromDateTime(QDateTime(QDate(2026, 1, 10), QTime(10, 0)));

/// "[source:]device/hash@minutes" relative to 10:00, e.g. "A/a1@0", "/u1@-60" (no
/// device) or "dev-1:Laptop/a1@0" (sent by the device with id dev-1).
HistoryItem item(const QString &desc) {
    // A descriptor must hold one '/' and one '@': at(1) is read from both splits.
    const QStringList deviceRest = desc.split(QLatin1Char('/'));
    const QStringList hashTime = deviceRest.at(1).split(QLatin1Char('@'));
    const qint64 minutes = hashTime.at(1).toLongLong();
    QString device = deviceRest.at(0);
    QString source;
    // The text before a colon becomes the source id and the rest the device name; with no colon
    // the source stays empty.
    if (const qsizetype colon = device.indexOf(QLatin1Char(':')); colon >= 0) {
        source = device.left(colon);
        device = device.mid(colon + 1);
    }
    // The body is "text " plus the hash, and the time is base + minutes × 60 000 000 µs, so "@-60"
    // is 09:00.
    HistoryItem made(QStringLiteral("text ") + hashTime.at(0), hashTime.at(0), device,
                     clipkind::text, QString(), std::nullopt,
                     Timestamp::fromMicros(base.micros() + minutes * 60'000'000));
    made.source = source;
    return made;
}

// Turns C string literals into a QStringList so the data tables stay short.
QStringList keys(std::initializer_list<const char *> list) {
    QStringList out;
    for (const char *key : list) {
        out.append(QString::fromUtf8(key));
    }
    return out;
}

QList<HistoryItem> items(const QStringList &descs) {
    QList<HistoryItem> out;
    for (const QString &desc : descs) {
        out.append(item(desc));
    }
    return out;
}

} // namespace

class TestHistoryListModel : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Rows are "device:<key>" for a group header and "clip:<hash>" for a card. Groups are ordered
    // by their newest clip: B (+5) comes before A (0), and the unnamed group, whose only clip is
    // at -60, comes last under the key "Unknown device".
    void layout_data() {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("collapsed");
        QTest::addColumn<QStringList>("rows");
        // clang-format off
        QTest::newRow("newest group first, unnamed device last")
            << keys({"A/a1@0", "B/b1@5", "/u1@-60", "A/a2@-10"}) << keys({})
            << keys({"device:B", "clip:b1", "device:A", "clip:a1", "clip:a2",
                           "device:Unknown device", "clip:u1"});
        // Within a group the cards are sorted by time, newest first: -10, -20, -30.
        QTest::newRow("cards newest first whatever the given order")
            << keys({"A/a1@-30", "A/a2@-10", "A/a3@-20"}) << keys({})
            << keys({"device:A", "clip:a2", "clip:a3", "clip:a1"});
        // B and A both have a newest clip at 0, so B stays ahead because it appears first in the
        // given list.
        QTest::newRow("equal newest times keep first appearance")
            << keys({"B/b1@0", "A/a1@0", "B/b2@0"}) << keys({})
            << keys({"device:B", "clip:b1", "clip:b2", "device:A", "clip:a1"});
        // A collapsed group keeps its header in its usual place and drops all its cards.
        QTest::newRow("a collapsed group keeps its header only")
            << keys({"A/a1@0", "B/b1@5", "A/a2@-10"}) << keys({"A"})
            << keys({"device:B", "clip:b1", "device:A"});
        QTest::newRow("unnamed devices collapse as Unknown device")
            << keys({"/u1@0", "/u2@-1", "B/b1@-5"}) << keys({"Unknown device"})
            << keys({"device:Unknown device", "device:B", "clip:b1"});
        // A collapsed key that matches no group has no effect.
        QTest::newRow("collapsed key of a device no longer listed")
            << keys({"B/b1@0"}) << keys({"A"})
            << keys({"device:B", "clip:b1"});
        // An empty list gives no rows, whatever is collapsed.
        QTest::newRow("empty") << keys({}) << keys({"A"}) << keys({});
        // clang-format on
    }
    void layout() {
        QFETCH(QStringList, given);
        QFETCH(QStringList, collapsed);
        QFETCH(QStringList, rows);
        HistoryListModel model;
        // The arguments are the clips, the collapsed group keys, the selected hashes and now.
        model.update(items(given), collapsed, {}, base);
        QCOMPARE(model.rowKeys(), rows);
    }

    // A device is its id: its name only heads its group, as the newest clip spells it.
    void groupsByDeviceId_data() {
        QTest::addColumn<QStringList>("given");
        QTest::addColumn<QStringList>("collapsed");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("headings");
        // clang-format off
        QTest::newRow("two devices of one name keep two headings")
            << keys({"dev-1:VM/a1@0", "dev-2:VM/b1@-5", "dev-1:VM/a2@-9"}) << keys({})
            << keys({"device:dev-1", "clip:a1", "clip:a2", "device:dev-2", "clip:b1"})
            << keys({"VM", "VM"});
        QTest::newRow("a renamed device keeps one heading with its newest name")
            << keys({"dev-1:Old name/a1@-10", "dev-1:New name/a2@0", "dev-1:Old name/a3@-20"})
            << keys({})
            << keys({"device:dev-1", "clip:a2", "clip:a1", "clip:a3"})
            << keys({"New name"});
        QTest::newRow("the newest name wins whatever the given order")
            << keys({"dev-1:New name/a2@0", "dev-1:Old name/a1@-10"}) << keys({})
            << keys({"device:dev-1", "clip:a2", "clip:a1"})
            << keys({"New name"});
        QTest::newRow("names keep their case")
            << keys({"dev-1:vm/a1@0", "dev-2:VM/b1@-1", "dev-3:Ann's MacBook/c1@-2"}) << keys({})
            << keys({"device:dev-1", "clip:a1", "device:dev-2", "clip:b1", "device:dev-3", "clip:c1"})
            << keys({"vm", "VM", "Ann's MacBook"});
        // When the newest clip carries no name, the heading falls back to "Unknown device" even
        // though an older clip names the device.
        QTest::newRow("a newest clip without a name heads Unknown device")
            << keys({"dev-1:Laptop/a1@-10", "dev-1:/a2@0"}) << keys({})
            << keys({"device:dev-1", "clip:a2", "clip:a1"})
            << keys({"Unknown device"});
        // The collapsed keys are compared with ids, so "dev-2" collapses only the second "VM".
        QTest::newRow("collapsing goes by the id")
            << keys({"dev-1:VM/a1@0", "dev-2:VM/b1@-5"}) << keys({"dev-2"})
            << keys({"device:dev-1", "clip:a1", "device:dev-2"})
            << keys({"VM", "VM"});
        // clang-format on
    }
    void groupsByDeviceId() {
        QFETCH(QStringList, given);
        QFETCH(QStringList, collapsed);
        QFETCH(QStringList, rows);
        QFETCH(QStringList, headings);
        HistoryListModel model;
        model.update(items(given), collapsed, {}, base);
        QCOMPARE(model.rowKeys(), rows);
        // Collects DeviceLabelRole from header rows only, in display order, to compare with the
        // expected headings.
        QStringList shown;
        for (int i = 0; i < model.rowCount(); ++i) {
            const QModelIndex row = model.index(i);
            if (row.data(HistoryListModel::IsHeaderRole).toBool()) {
                shown.append(row.data(HistoryListModel::DeviceLabelRole).toString());
            }
        }
        QCOMPARE(shown, headings);
    }

    // The header of a collapsed group still counts all three clips, although it is the only row
    // shown.
    void headerCountsAllClipsOfACollapsedGroup() {
        HistoryListModel model;
        model.update(items(keys({"A/a1@0", "A/a2@-1", "A/a3@-2"})), keys({"A"}), {}, base);
        QCOMPARE(model.rowCount(), 1);
        const QModelIndex header = model.index(0);
        QCOMPARE(header.data(HistoryListModel::CountRole).toInt(), 3);
        QCOMPARE(header.data(HistoryListModel::CollapsedRole).toBool(), true);
        QCOMPARE(header.data(HistoryListModel::DeviceLabelRole).toString(), QStringLiteral("A"));
    }

    // Each step goes from the rows of the previous one; the tester checks every signal
    // the model sends on the way, and a card keeps its persistent index throughout.
    void updatesKeepRowIdentity_data() {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        // clang-format off
        QTest::newRow("a new clip on top")
            << keys({"A/a1@0", "B/b1@-5"}) << keys({"B/b2@5", "A/a1@0", "B/b1@-5"});
        QTest::newRow("a clip deleted")
            << keys({"A/a1@0", "A/a2@-1", "B/b1@-5"}) << keys({"A/a1@0", "B/b1@-5"});
        QTest::newRow("a group disappears")
            << keys({"A/a1@0", "B/b1@-5", "C/c1@-9"}) << keys({"A/a1@0", "C/c1@-9"});
        QTest::newRow("groups swap places")
            << keys({"A/a1@0", "B/b1@-5"}) << keys({"B/b2@9", "A/a1@0", "B/b1@-5"});
        QTest::newRow("cleared") << keys({"A/a1@0", "B/b1@-5"}) << keys({});
        QTest::newRow("from empty") << keys({}) << keys({"A/a1@0", "B/b1@-5"});
        // A repeated hash must come out the same as in a model built from scratch, and must not
        // need a reset either.
        QTest::newRow("same clip twice") << keys({"A/a1@0"}) << keys({"A/a1@0", "A/a1@0"});
        // clang-format on
    }
    // The tester checks every signal the model sends. Persistent indexes are taken after the first
    // update. The incremental result must equal a model built straight from the after list,
    // without any reset. Each card or header that survives must still sit behind its old
    // persistent index.
    void updatesKeepRowIdentity() {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        HistoryListModel model;
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.update(items(before), {}, {}, base);
        QList<QPersistentModelIndex> kept;
        for (int i = 0; i < model.rowCount(); ++i) {
            kept.append(QPersistentModelIndex(model.index(i)));
        }
        const QStringList keysBefore = model.rowKeys();
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

        model.update(items(after), {}, {}, base);

        HistoryListModel fresh;
        fresh.update(items(after), {}, {}, base);
        QCOMPARE(model.rowKeys(), fresh.rowKeys());
        QCOMPARE(resets.count(), 0);
        const QStringList keysAfter = model.rowKeys();
        for (int i = 0; i < kept.size(); ++i) {
            if (keysAfter.contains(keysBefore.at(i))) {
                QVERIFY2(kept.at(i).isValid(), qPrintable(keysBefore.at(i)));
                QCOMPARE(keysAfter.at(kept.at(i).row()), keysBefore.at(i));
            }
        }
    }

    // Changing the selection or the clock only changes data: dataChanged may be sent, but no rows
    // are inserted or removed.
    void selectionAndTimeChangeDataOnly() {
        HistoryListModel model;
        const QList<HistoryItem> list = items(keys({"A/a1@0", "A/a2@-10"}));
        model.update(list, {}, {}, base);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

        // The rows are header, a1 and a2, so a2 sits at row 2. Selecting it sends a single
        // dataChanged.
        model.update(list, {}, {QStringLiteral("a2")}, base);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(model.index(2).data(HistoryListModel::SelectedRole).toBool(), true);
        QCOMPARE(model.index(1).data(HistoryListModel::MetaRole).toString(),
                 QStringLiteral("just now"));

        // Half a minute later nothing reads differently; a minute later both do.
        model.update(list, {}, {QStringLiteral("a2")},
                     Timestamp::fromMicros(base.micros() + 30'000'000));
        QCOMPARE(changed.count(), 1);
        model.update(list, {}, {QStringLiteral("a2")},
                     Timestamp::fromMicros(base.micros() + 60'000'000));
        QCOMPARE(model.index(1).data(HistoryListModel::MetaRole).toString(), QStringLiteral("1m"));
        QCOMPARE(model.index(2).data(HistoryListModel::MetaRole).toString(), QStringLiteral("11m"));
        QCOMPARE(changed.count(), 3);
        QCOMPARE(inserted.count(), 0);
        QCOMPARE(removed.count(), 0);
    }

    // Row 0 is the header, and rows 1 to 3 are the cards in the order given, since all three share
    // one time.
    void cardsCarryTitleTypefaceAndThumbnail() {
        HistoryListModel model;
        QList<HistoryItem> list;
        list << HistoryItem(QStringLiteral("git status"), QStringLiteral("c"), QStringLiteral("A"),
                            clipkind::text, {}, std::nullopt, base)
             << HistoryItem(QStringLiteral("aGk="), QStringLiteral("i/+="), QStringLiteral("A"),
                            clipkind::image, QStringLiteral("image/png"), QByteArray("hi"), base)
             << HistoryItem(QStringLiteral("!!"), QStringLiteral("n"), QStringLiteral("A"),
                            clipkind::image, QStringLiteral("image/png"), std::nullopt, base);
        model.update(list, {}, {}, base);
        const auto at = [&](int row, int role) { return model.index(row).data(role); };
        QCOMPARE(at(1, HistoryListModel::TitleRole).toString(), QStringLiteral("git status"));
        // "git status" starts with a command prefix, so the card is monospace; a text card has no
        // thumbnail.
        QCOMPARE(at(1, HistoryListModel::MonoRole).toBool(), true);
        QCOMPARE(at(1, HistoryListModel::ThumbnailRole).toString(), QString());
        QCOMPARE(at(2, HistoryListModel::TitleRole).toString(), QStringLiteral("Image"));
        QCOMPARE(at(2, HistoryListModel::MonoRole).toBool(), false);
        // The hash goes into the URL in hexadecimal: "/" and "+" would break the path.
        QCOMPARE(at(2, HistoryListModel::ThumbnailRole).toString(),
                 QStringLiteral("image://clip/thumb/692f2b3d"));
        // An image without bytes still reads "Image" but gets no thumbnail URL, and its meta shows
        // 0 KB.
        QCOMPARE(at(3, HistoryListModel::TitleRole).toString(), QStringLiteral("Image"));
        QCOMPARE(at(3, HistoryListModel::ThumbnailRole).toString(), QString());
        QCOMPARE(at(3, HistoryListModel::MetaRole).toString(),
                 QStringLiteral("PNG · 0 KB · just now"));
    }

    // While searching a text card's title is styled text: the clip's own text must come
    // through escaped, with only the highlights as markup, and a match the two lines of
    // a card would not reach is brought into view.
    void searchTitleMarkup_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("expected");
        const QString on = QStringLiteral("<b><font color=\"#112233\">");
        const QString off = QStringLiteral("</font></b>");
        QTest::newRow("match highlighted")
            << QStringLiteral("Le Café") << QStringLiteral("cafe")
            << QStringLiteral("Le ") + on + QStringLiteral("Café") + off;
        QTest::newRow("markup in the clip escaped")
            << QStringLiteral("<img src=\"x\"> & <b>cafe</b>") << QStringLiteral("cafe")
            << QStringLiteral("&lt;img src=&quot;x&quot;&gt; &amp; &lt;b&gt;") + on +
                   QStringLiteral("cafe") + off + QStringLiteral("&lt;/b&gt;");
        QTest::newRow("markup typed into the search")
            << QStringLiteral("a <b> b") << QStringLiteral("<b>")
            << QStringLiteral("a ") + on + QStringLiteral("&lt;b&gt;") + off + QStringLiteral(" b");
        QTest::newRow("line breaks and runs of spaces kept")
            << QStringLiteral("two  three\none") << QStringLiteral("two")
            << on + QStringLiteral("two") + off + QStringLiteral(" &nbsp;three<br>one");
        QTest::newRow("match on a later line shown from its line")
            << QStringLiteral("first line\nsecond line\nthird has it") << QStringLiteral("has")
            << QStringLiteral("\u2026third ") + on + QStringLiteral("has") + off +
                   QStringLiteral(" it");
        QTest::newRow("match far into a line shown from a word before it")
            << QString(60, u'x') + QStringLiteral(" lead words here needle end")
            << QStringLiteral("needle")
            << QStringLiteral("\u2026lead words here ") + on + QStringLiteral("needle") + off +
                   QStringLiteral(" end");
    }
    void searchTitleMarkup() {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QString, expected);
        HistoryListModel model;
        // The color must be set before update, because it goes into the generated markup.
        model.setMatchColor(QStringLiteral("#112233"));
        const HistoryItem item(text, QStringLiteral("t"), QStringLiteral("A"), clipkind::text, {},
                               std::nullopt, base);
        // A HistorySearch as the fifth argument switches on the title markup.
        model.update({item}, {}, {}, base, HistorySearch(query));
        QCOMPARE(model.index(1).data(HistoryListModel::TitleMarkupRole).toString(), expected);
        // The plain title stays the text as it is, for the screen reader and the preview.
        QCOMPARE(model.index(1).data(HistoryListModel::TitleRole).toString(), text);

        // An update without a search clears the markup to an empty string, while TitleRole stays
        // the plain text.
        model.update({item}, {}, {}, base);
        QCOMPARE(model.index(1).data(HistoryListModel::TitleMarkupRole).toString(), QString());
    }
};

// A GUI-less main is enough here: the model and its tester need only a core application.
QTEST_GUILESS_MAIN(TestHistoryListModel)
#include "tst_history_list_model.moc"
