/*
 * Builds compact JSON in one string. Begin and end calls push and pop one flag per open container.
 * key and _beforeValue use those flags to place commas, and _appendQuoted escapes strings by
 * copying unescaped runs whole. Calls must nest properly; take asserts that every container is
 * closed and empties the writer.
 */
#include "core/backend/json_writer.h"

#include <utility>

namespace dovrel {

namespace {

constexpr char16_t hexDigit(unsigned v) {
    // Lowercase hex: 11 gives u'a' + 1, that is 'b'.
    return static_cast<char16_t>(v < 10 ? u'0' + v : u'a' + (v - 10));
}

void appendUnicodeEscape(QString &out, char16_t unit) {
    const char16_t escape[] = {u'\\',
                               u'u',
                               hexDigit((unit >> 12) & 0xF),
                               hexDigit((unit >> 8) & 0xF),
                               hexDigit((unit >> 4) & 0xF),
                               hexDigit(unit & 0xF)};
    out.append(QStringView(escape, 6));
}

bool isHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

} // namespace

JsonWriter &JsonWriter::beginObject() {
    _beforeValue();
    _out += u'{';
    _hasElement.append(false);
    return *this;
}

JsonWriter &JsonWriter::endObject() {
    // Closing right after a key is refused, since the text would end in a colon with no value.
    Q_ASSERT(!_hasElement.isEmpty() && !_afterKey);
    _hasElement.removeLast();
    _out += u'}';
    return *this;
}

JsonWriter &JsonWriter::beginArray() {
    _beforeValue();
    _out += u'[';
    _hasElement.append(false);
    return *this;
}

JsonWriter &JsonWriter::endArray() {
    Q_ASSERT(!_hasElement.isEmpty() && !_afterKey);
    _hasElement.removeLast();
    _out += u']';
    return *this;
}

JsonWriter &JsonWriter::key(QStringView name) {
    Q_ASSERT(!_hasElement.isEmpty() && !_afterKey);
    if (_hasElement.last()) {
        _out += u',';
    }
    // The comma is written once, before the key; _afterKey then makes _beforeValue skip it for the
    // member's value.
    _hasElement.last() = true;
    _appendQuoted(_out, name);
    _out += u':';
    _afterKey = true;
    return *this;
}

JsonWriter &JsonWriter::value(QStringView text) {
    _beforeValue();
    _appendQuoted(_out, text);
    return *this;
}

JsonWriter &JsonWriter::number(qint64 value) {
    _beforeValue();
    _out += QString::number(value);
    return *this;
}

JsonWriter &JsonWriter::_boolean(bool flag) {
    _beforeValue();
    _out += flag ? u"true" : u"false";
    return *this;
}

QString JsonWriter::take() {
    Q_ASSERT(_hasElement.isEmpty());
    // Clears a dangling key state so that the next document starts fresh.
    _afterKey = false;
    return std::exchange(_out, QString());
}

QString JsonWriter::quote(QStringView text) {
    QString out;
    _appendQuoted(out, text);
    return out;
}

void JsonWriter::_beforeValue() {
    if (_afterKey) {
        // A member's value: the comma went before its key.
        _afterKey = false;
        return;
    }
    // A value outside any container gets no comma, so several top-level values would simply be
    // joined.
    if (!_hasElement.isEmpty()) {
        if (_hasElement.last()) {
            _out += u',';
        }
        _hasElement.last() = true;
    }
}

void JsonWriter::_appendQuoted(QString &out, QStringView text) {
    // Reserves for the common case where nothing needs escaping: the text plus two quotes.
    out.reserve(out.size() + text.size() + 2);
    out += u'"';
    const qsizetype n = text.size();
    qsizetype runStart = 0;
    // Appends the unescaped units since the last escape in one call; for a"b the run "a" is
    // flushed before \" is written.
    auto flushRun = [&](qsizetype end) {
        if (end > runStart) {
            out.append(text.sliced(runStart, end - runStart));
        }
    };
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text[i].unicode();
        QStringView shortForm;
        bool escapeUnit = false;
        switch (u) {
        case u'"':
            shortForm = u"\\\"";
            break;
        case u'\\':
            shortForm = u"\\\\";
            break;
        case u'\b':
            shortForm = u"\\b";
            break;
        case u'\f':
            shortForm = u"\\f";
            break;
        case u'\n':
            shortForm = u"\\n";
            break;
        case u'\r':
            shortForm = u"\\r";
            break;
        case u'\t':
            shortForm = u"\\t";
            break;
        default:
            if (u < 0x20) {
                escapeUnit = true;
            } else if (isHighSurrogate(u)) {
                // For the pair D83D DE00, i moves past the low half and both units stay in the
                // current run.
                if (i + 1 < n && isLowSurrogate(text[i + 1].unicode())) {
                    ++i; // a valid pair is written as it is
                } else {
                    escapeUnit = true;
                }
            } else if (isLowSurrogate(u)) {
                escapeUnit = true; // a low surrogate reached here has no high one before it
            }
        }
        if (shortForm.isEmpty() && !escapeUnit) {
            continue;
        }
        flushRun(i);
        if (escapeUnit) {
            appendUnicodeEscape(out, u);
        } else {
            out.append(shortForm);
        }
        // The next run starts after the escaped unit.
        runStart = i + 1;
    }
    // Flushes the tail after the last escape, which is the whole text when nothing was escaped.
    flushRun(n);
    out += u'"';
}

} // namespace dovrel
