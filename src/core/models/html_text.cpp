/*
 * Turns HTML into plain text in one left-to-right pass, without building a tree. plainTextOfHtml
 * walks the input as comments, tags, character references and runs of text. Writer collects the
 * output: outside pre it collapses whitespace, block elements start and end their own lines, and
 * table cells are parted by tabs. Inside a hidden element such as script or style, everything is
 * skipped until its closing tag. reference decodes numeric and a few named references and keeps
 * anything else as a literal '&'.
 */
#include "core/models/html_text.h"

#include <QHash>
#include <QStringList>
#include <algorithm>

namespace dovrel {

namespace {

/// Elements that start and end on a line of their own.
bool isBlock(QStringView name) {
    // Names are lowercase because the caller lowercases tag names before asking.
    static const QStringList blocks{
        QStringLiteral("address"),    QStringLiteral("article"), QStringLiteral("aside"),
        QStringLiteral("blockquote"), QStringLiteral("dd"),      QStringLiteral("div"),
        QStringLiteral("dl"),         QStringLiteral("dt"),      QStringLiteral("figcaption"),
        QStringLiteral("figure"),     QStringLiteral("footer"),  QStringLiteral("form"),
        QStringLiteral("h1"),         QStringLiteral("h2"),      QStringLiteral("h3"),
        QStringLiteral("h4"),         QStringLiteral("h5"),      QStringLiteral("h6"),
        QStringLiteral("header"),     QStringLiteral("hr"),      QStringLiteral("li"),
        QStringLiteral("main"),       QStringLiteral("nav"),     QStringLiteral("ol"),
        QStringLiteral("p"),          QStringLiteral("pre"),     QStringLiteral("section"),
        QStringLiteral("table"),      QStringLiteral("tr"),      QStringLiteral("ul"),
        QStringLiteral("caption"),    QStringLiteral("tbody"),   QStringLiteral("thead"),
        QStringLiteral("tfoot")};
    // A linear search over the list, done once per tag.
    return blocks.contains(name);
}

/// Elements whose content a page does not show.
bool isHidden(QStringView name) {
    // An element named here hides all its content until the matching closing tag.
    return name == u"head" || name == u"script" || name == u"style" || name == u"template" ||
           name == u"title" || name == u"noscript";
}

QString namedReference(QStringView name) {
    // Lookups are case-sensitive, so "AMP" is not found.
    static const QHash<QString, QString> names{{QStringLiteral("amp"), QStringLiteral("&")},
                                               {QStringLiteral("lt"), QStringLiteral("<")},
                                               {QStringLiteral("gt"), QStringLiteral(">")},
                                               {QStringLiteral("quot"), QStringLiteral("\"")},
                                               {QStringLiteral("apos"), QStringLiteral("'")},
                                               {QStringLiteral("nbsp"), QStringLiteral(" ")},
                                               {QStringLiteral("copy"), QString(QChar(0xA9))},
                                               {QStringLiteral("reg"), QString(QChar(0xAE))},
                                               {QStringLiteral("ndash"), QString(QChar(0x2013))},
                                               {QStringLiteral("mdash"), QString(QChar(0x2014))},
                                               {QStringLiteral("hellip"), QString(QChar(0x2026))},
                                               {QStringLiteral("laquo"), QString(QChar(0xAB))},
                                               {QStringLiteral("raquo"), QString(QChar(0xBB))},
                                               {QStringLiteral("lsquo"), QString(QChar(0x2018))},
                                               {QStringLiteral("rsquo"), QString(QChar(0x2019))},
                                               {QStringLiteral("ldquo"), QString(QChar(0x201C))},
                                               {QStringLiteral("rdquo"), QString(QChar(0x201D))},
                                               {QStringLiteral("euro"), QString(QChar(0x20AC))},
                                               {QStringLiteral("shy"), QString()}};
    // An unknown name gives a null string, which reference reads as "no reference here".
    return names.value(name.toString(), QString());
}

/// Decodes the reference starting at html[at] ('&'); advances at past it. A reference
/// that is not one is kept as its characters.
QString reference(QStringView html, qsizetype &at) {
    // Only the next ';' ends a reference. For "&amp;" at 0, end is 4 and the body is "amp". When
    // there is no ';' within 12 characters, only the '&' is consumed, and what follows is scanned
    // again as ordinary text.
    const qsizetype end = html.indexOf(u';', at + 1);
    if (end < 0 || end - at > 12) {
        ++at;
        return QStringLiteral("&");
    }
    const QStringView body = html.sliced(at + 1, end - at - 1);
    QString decoded;
    if (body.startsWith(u'#')) {
        bool ok = false;
        // "#x41" is read as hex and "#65" as decimal. An empty or malformed number, as in "&#;",
        // leaves ok false, so the reference stays literal.
        const uint code = body.size() > 1 && (body.at(1) == u'x' || body.at(1) == u'X')
                              ? body.sliced(2).toUInt(&ok, 16)
                              : body.sliced(1).toUInt(&ok, 10);
        // Surrogates, NUL and numbers past Unicode read as the replacement character,
        // as a browser reads them.
        if (ok) {
            // For example, "&#0;" and "&#xD800;" both give U+FFFD.
            const char32_t c = code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)
                                   ? char32_t(0xFFFD)
                                   : char32_t(code);
            decoded = QString::fromUcs4(&c, 1);
        }
    } else {
        const QString named = namedReference(body);
        if (!named.isNull()) {
            decoded = named;
        }
    }
    if (decoded.isNull()) {
        ++at;
        return QStringLiteral("&");
    }
    // Resumes after the ';'.
    at = end + 1;
    return decoded;
}

class Writer {
public:
    // A run of whitespace becomes one pending space. It is written only before the next visible
    // character, so trailing whitespace never appears.
    void text(QStringView chars, bool preformatted) {
        for (const QChar c : chars) {
            if (!preformatted &&
                (c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f')) {
                // No space is kept at the start of the output, of a line, or just after a cell's
                // tab.
                _space = !_out.isEmpty() && !_out.endsWith(u'\n') && !_out.endsWith(u'\t');
                continue;
            }
            flushSpace();
            _out.append(c);
        }
    }
    // Decoded references are written as given, with no collapsing, after any pending space.
    void append(const QString &chars) {
        flushSpace();
        _out.append(chars);
    }
    // Unlike blockEdge, this always adds a newline, so consecutive <br> tags make empty lines.
    void lineBreak() {
        _space = false;
        _out.append(u'\n');
    }
    /// A block starts or ends: a line of its own, without empty lines piling up.
    void blockEdge() {
        _space = false;
        // For example, "<p>a</p><p>b</p>" gives "a\nb": the closing </p> adds the newline, and the
        // next <p> finds one already there.
        if (!_out.isEmpty() && !_out.endsWith(u'\n')) {
            _out.append(u'\n');
        }
    }
    void cellEdge() {
        _space = false;
        // Tabs go only between cells: "<tr><td>a<td>b" gives "a\tb", since the first cell begins a
        // line.
        if (!_out.isEmpty() && !_out.endsWith(u'\n')) {
            _out.append(u'\t');
        }
    }
    QString take() {
        // Strips trailing newlines and tabs left by closing blocks and cells.
        while (_out.endsWith(u'\n') || _out.endsWith(u'\t')) {
            _out.chop(1);
        }
        return std::move(_out);
    }

private:
    void flushSpace() {
        if (_space) {
            _out.append(u' ');
            _space = false;
        }
    }
    QString _out;
    bool _space = false;
};

} // namespace

QString plainTextOfHtml(QStringView html) {
    Writer out;
    qsizetype at = 0;
    // Counts open pre elements so nested ones work; a stray </pre> cannot push it below zero.
    int pre = 0;
    QString hiddenUntil; // the closing tag that ends a hidden element
    while (at < html.size()) {
        const QChar c = html.at(at);
        if (c == u'<') {
            // An unterminated comment swallows the rest of the input.
            if (html.sliced(at).startsWith(u"<!--")) {
                const qsizetype end = html.indexOf(u"-->", at + 4);
                at = end < 0 ? html.size() : end + 3;
                continue;
            }
            const qsizetype end = html.indexOf(u'>', at + 1);
            // With no '>' left, the text after the '<' is dropped as well.
            if (end < 0) {
                break; // a tag cut off: nothing of it is text
            }
            // The name is the leading letters and digits after an optional '/'. "<br/>" gives
            // "br", while "<!DOCTYPE html>" gives an empty name that matches nothing and is
            // ignored.
            QStringView tag = html.sliced(at + 1, end - at - 1).trimmed();
            at = end + 1;
            const bool closing = tag.startsWith(u'/');
            if (closing) {
                tag = tag.sliced(1);
            }
            qsizetype nameEnd = 0;
            while (nameEnd < tag.size() && (tag.at(nameEnd).isLetterOrNumber())) {
                ++nameEnd;
            }
            const QString name = tag.first(nameEnd).toString().toLower();
            // Inside a hidden element every tag is skipped; the first closing tag of the same name
            // ends it.
            if (!hiddenUntil.isEmpty()) {
                if (closing && name == hiddenUntil) {
                    hiddenUntil.clear();
                }
                continue;
            }
            // A self-closing form such as "<script/>" hides nothing.
            if (!closing && isHidden(name) && !tag.endsWith(u'/')) {
                hiddenUntil = name;
                continue;
            }
            if (name == u"br") {
                out.lineBreak();
            } else if (name == u"td" || name == u"th") {
                if (!closing) {
                    out.cellEdge();
                }
            } else if (isBlock(name)) {
                // Opening and closing block tags both make an edge.
                out.blockEdge();
                if (name == u"pre") {
                    pre = closing ? std::max(0, pre - 1) : pre + 1;
                }
            }
            continue;
        }
        // Text inside a hidden element is skipped one character at a time.
        if (!hiddenUntil.isEmpty()) {
            ++at;
            continue;
        }
        // When reference finds nothing, it emits '&' and advances by one, so the loop continues
        // normally.
        if (c == u'&') {
            out.append(reference(html, at));
            continue;
        }
        // A text run ends at the next '<' or '&', which the loop then handles.
        const qsizetype next = [&] {
            qsizetype i = at;
            while (i < html.size() && html.at(i) != u'<' && html.at(i) != u'&') {
                ++i;
            }
            return i;
        }();
        out.text(html.sliced(at, next - at), pre > 0);
        at = next;
    }
    return out.take();
}

} // namespace dovrel
