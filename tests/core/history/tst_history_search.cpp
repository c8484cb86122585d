/*
 * Checks HistorySearch in both of its uses: matches, which decides whether a history item fits a
 * query, and highlights, which lists the spans of a text to mark. A query splits on whitespace
 * into words that must all appear, in any order and also as parts of words, regardless of case or
 * accents. Text items are matched on their text alone; image items on their format, their device
 * name and the word "image". Spans give start and length in UTF-16 units of the original text,
 * sorted by position and merged where they overlap.
 */
#include "core/history/history_search.h"

#include <QTest>

using namespace dovrel;
using namespace Qt::StringLiterals;

// Registers the span list so it can serve as a QTest data column.
Q_DECLARE_METATYPE(QList<dovrel::TextSpan>)

namespace {

// The device name is set so a row can show that a text item is not found by it.
HistoryItem textItem(const QString &text, const QString &device = QStringLiteral("Ana's laptop")) {
    return HistoryItem(text, QStringLiteral("h"), device, clipkind::text, {}, std::nullopt, {});
}

// Images have no text and only placeholder bytes; their format and device name are what a query
// can reach.
HistoryItem imageItem(const QString &mime, const QString &device) {
    return HistoryItem({}, QStringLiteral("h"), device, clipkind::image, mime, QByteArray("x"), {});
}

} // namespace

class TestHistorySearch : public QObject {
    Q_OBJECT

private slots:
    // The same rows as web/test/search.test.ts: both clients find the same clips.
    void matches_data() {
        QTest::addColumn<HistoryItem>("item");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("expected");

        const QString fox = QStringLiteral("the quick brown fox");
        // clang-format off
        QTest::newRow("word in the middle") << textItem(fox) << u"brown"_s << true;
        QTest::newRow("part of a word") << textItem(fox) << u"row"_s << true;
        // The double space between words does not add an empty word that would have to match.
        QTest::newRow("several words, any order") << textItem(fox) << u"fox  quick"_s << true;
        QTest::newRow("every word must appear") << textItem(fox) << u"fox cat"_s << false;
        QTest::newRow("case of the query") << textItem(fox) << u"QUICK"_s << true;
        QTest::newRow("case of the text") << textItem(u"The Quick"_s) << u"the quick"_s << true;
        QTest::newRow("accent in the text") << textItem(u"Café au lait"_s) << u"cafe"_s << true;
        QTest::newRow("accent in the query") << textItem(u"cafe noir"_s) << u"CAFÉ"_s << true;
        // An "e" followed by a combining acute matches the precomposed "é" of the query, so both
        // sides are compared in the same folded form.
        QTest::newRow("combining accent in the text") << textItem(u"cafe\u0301"_s) << u"café"_s << true;
        QTest::newRow("letters beyond Latin") << textItem(u"Ελληνικά"_s) << u"ελληνικα"_s << true;
        QTest::newRow("no match") << textItem(fox) << u"zebra"_s << false;
        // An empty or blank query matches every item.
        QTest::newRow("empty query") << textItem(fox) << u""_s << true;
        QTest::newRow("blank query") << textItem(fox) << u" \t "_s << true;
        QTest::newRow("text not by its device") << textItem(fox) << u"laptop"_s << false;
        // The format is taken from the mime subtype, in any case.
        QTest::newRow("image by format") << imageItem(u"image/png"_s, u"Ana's laptop"_s) << u"PNG"_s << true;
        QTest::newRow("image by jpeg") << imageItem(u"image/jpeg"_s, u"Ana's laptop"_s) << u"jpeg"_s << true;
        // "jpg" also reaches "image/jpeg", as "svg" reaches "image/svg+xml" in the next row.
        QTest::newRow("image by jpg") << imageItem(u"image/jpeg"_s, u"Ana's laptop"_s) << u"jpg"_s << true;
        QTest::newRow("image by svg") << imageItem(u"image/svg+xml"_s, u"Ana's laptop"_s) << u"svg"_s << true;
        QTest::newRow("image not by another format") << imageItem(u"image/png"_s, u"Ana's laptop"_s) << u"jpeg"_s << false;
        QTest::newRow("image by device name") << imageItem(u"image/png"_s, u"Ana's laptop"_s) << u"laptop"_s << true;
        QTest::newRow("image by device, accents") << imageItem(u"image/png"_s, u"Zoë's Mac"_s) << u"zoe"_s << true;
        QTest::newRow("image by format and device") << imageItem(u"image/png"_s, u"Ana's laptop"_s) << u"laptop png"_s << true;
        QTest::newRow("image as image") << imageItem(u"image/webp"_s, u"Ana's laptop"_s) << u"image"_s << true;
        QTest::newRow("image not by another device") << imageItem(u"image/png"_s, u"Ana's laptop"_s) << u"desktop"_s << false;
        // clang-format on
    }
    void matches() {
        QFETCH(HistoryItem, item);
        QFETCH(QString, query);
        QFETCH(bool, expected);
        QCOMPARE(HistorySearch(query).matches(item), expected);
    }

    void highlights_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("query");
        // Each span is start and length: in "the quick brown fox", "brown" starts after the 10
        // units of "the quick " and is 5 long.
        QTest::addColumn<QList<TextSpan>>("expected");

        // clang-format off
        QTest::newRow("word in the middle") << u"the quick brown fox"_s << u"brown"_s << QList<TextSpan>{{10, 5}};
        QTest::newRow("every place a word appears") << u"fox, fox"_s << u"FOX"_s << QList<TextSpan>{{0, 3}, {5, 3}};
        // Spans follow the text, not the order of the query's words.
        QTest::newRow("words in order of the text") << u"one two"_s << u"two one"_s << QList<TextSpan>{{0, 3}, {4, 3}};
        // "abc" at 0 and "bcd" at 1 overlap, so they merge into one span of length 4.
        QTest::newRow("overlapping words merge") << u"abcd"_s << u"abc bcd"_s << QList<TextSpan>{{0, 4}};
        // Offset and length refer to the original "Café", not its folded form.
        QTest::newRow("accented letter kept") << u"Le Café"_s << u"cafe"_s << QList<TextSpan>{{3, 4}};
        // The combining accent after "cafe" is taken into the span, giving length 5, while "!" is
        // not.
        QTest::newRow("combining mark taken along") << u"cafe\u0301!"_s << u"cafe"_s << QList<TextSpan>{{0, 5}};
        // The emoji takes two UTF-16 units and the space one, so "smile" starts at 3.
        QTest::newRow("after a surrogate pair") << u"\U0001F600 smile"_s << u"smile"_s << QList<TextSpan>{{3, 5}};
        // The ligature folds to "fi", so the four letters of "fine" match, but the span covers
        // only the three units of the original text.
        QTest::newRow("ligature matched by its letters") << u"\uFB01ne"_s << u"fine"_s << QList<TextSpan>{{0, 3}};
        QTest::newRow("no match") << u"the quick"_s << u"zebra"_s << QList<TextSpan>{};
        // An empty query marks nothing, although it matches every item.
        QTest::newRow("empty query") << u"the quick"_s << u""_s << QList<TextSpan>{};
        // clang-format on
    }
    void highlights() {
        QFETCH(QString, text);
        QFETCH(QString, query);
        QFETCH(QList<TextSpan>, expected);
        QCOMPARE(HistorySearch(query).highlights(text), expected);
    }
};

QTEST_GUILESS_MAIN(TestHistorySearch)
#include "tst_history_search.moc"
