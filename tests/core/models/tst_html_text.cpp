/*
 * Checks plainTextOfHtml against HTML snippets paired with the text a page would show for each.
 * Inline markup is dropped and source white space collapsed. Blocks, line breaks and list items go
 * on lines of their own, table cells are split by tabs and rows by newlines, and preformatted text
 * keeps its spaces. Character references are decoded, text that only looks like one stays as
 * written, and head, style, script and comments contribute nothing.
 */
#include "core/models/html_text.h"

#include <QTest>

using namespace dovrel;

class TestHtmlText : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsAsAPageShowsIt_data() {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        // clang-format off
        QTest::newRow("inline markup") << u"<p>Hello, <b>bold</b> <i>world</i></p>"_qs << u"Hello, bold world"_qs;
        QTest::newRow("white space of the source") << u"<div>\n  one\n  two  </div>"_qs << u"one two"_qs;
        QTest::newRow("blocks on lines of their own") << u"<h1>Title</h1><p>first</p><p>second</p>"_qs << u"Title\nfirst\nsecond"_qs;
        QTest::newRow("line breaks") << u"a<br>b<br/>c"_qs << u"a\nb\nc"_qs;
        QTest::newRow("list items") << u"<ul><li>one</li><li>two</li></ul>"_qs << u"one\ntwo"_qs;
        QTest::newRow("table cells and rows") << u"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>"_qs << u"a\tb\nc\td"_qs;
        QTest::newRow("preformatted keeps its spaces") << u"<pre>x  =  1\n  y</pre>"_qs << u"x  =  1\n  y"_qs;
        QTest::newRow("references") << u"&lt;tag&gt; &amp; &quot;q&quot; &#233;&#x1F44B;&nbsp;!"_qs << u"<tag> & \"q\" é👋 !"_qs;
        QTest::newRow("not a reference") << u"fish & chips &bogus; &#xZZ;"_qs << u"fish & chips &bogus; &#xZZ;"_qs;
        // A numeric reference beyond U+10FFFF becomes the replacement character U+FFFD.
        QTest::newRow("reference past Unicode") << u"&#x110000;"_qs << u"\uFFFD"_qs;
        QTest::newRow("what a page does not show") << u"<html><head><title>t</title><style>p{}</style></head><body><script>alert(1)</script><!-- note -->shown</body></html>"_qs << u"shown"_qs;
        QTest::newRow("upper-case tags") << u"<P>one</P><SCRIPT>x</SCRIPT>two"_qs << u"one\ntwo"_qs;
        // A tag left open at the end is dropped together with everything after its "<".
        QTest::newRow("a tag cut off") << u"text<b"_qs << u"text"_qs;
        // Markup with no text gives an empty string.
        QTest::newRow("nothing but markup") << u"<img src=x alt=\"\">"_qs << QString();
        // clang-format on
    }

    void readsAsAPageShowsIt() {
        QFETCH(QString, html);
        QFETCH(QString, text);
        QCOMPARE(plainTextOfHtml(html), text);
    }
};

QTEST_GUILESS_MAIN(TestHtmlText)
#include "tst_html_text.moc"
