#include "core/history/history_search.h"

#include <QRegularExpression>
#include <algorithm>

namespace dovrel {

namespace {

bool isMark(char32_t codePoint) {
    switch (QChar::category(codePoint)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

/// A folded text with, for each of its code units, the stretch of the original text
/// (one code point) it came from: a highlight found in the folded form is shown on the
/// original, whose accents and case it keeps.
struct Folded {
    QString text;
    QList<qsizetype> from;
    QList<qsizetype> to;
};

Folded foldMapped(const QString &text, bool withMap) {
    Folded folded;
    folded.text.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype start = i;
        const QChar first = text.at(i++);
        char32_t codePoint = first.unicode();
        if (first.isHighSurrogate() && i < text.size() && text.at(i).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(first, text.at(i++));
        }
        const qsizetype before = folded.text.size();
        if (codePoint < 0x80) {
            // The common case, without building a string per character.
            folded.text.append(QChar(codePoint).toLower());
        } else {
            QString decomposed =
                QString::fromUcs4(&codePoint, 1).normalized(QString::NormalizationForm_KD);
            QString kept;
            for (const char32_t part : decomposed.toUcs4()) {
                if (!isMark(part)) {
                    kept.append(QString::fromUcs4(&part, 1));
                }
            }
            folded.text.append(kept.toCaseFolded());
        }
        if (withMap && folded.text.size() == before) {
            // A combining mark of its own folds to nothing: it belongs to the letter before
            // it, and a highlight of that letter takes it along.
            for (qsizetype k = folded.to.size() - 1; k >= 0 && folded.to.at(k) == start; --k) {
                folded.to[k] = i;
            }
        }
        if (withMap) {
            for (qsizetype k = before; k < folded.text.size(); ++k) {
                folded.from.append(start);
                folded.to.append(i);
            }
        }
    }
    return folded;
}

} // namespace

HistorySearch::HistorySearch(const QString &query) {
    _words = fold(query).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    // A word typed twice needs to appear only once.
    _words.removeDuplicates();
}

QString HistorySearch::fold(const QString &text) {
    return foldMapped(text, false).text;
}

QString HistorySearch::searchableText(const HistoryItem &item) {
    if (!item.isImage()) {
        return item.text;
    }
    QStringList parts{QStringLiteral("image")};
    // "image/svg+xml" is found as "svg"; "image/jpeg" also as the "jpg" of its files.
    QString format = item.mime.section(QLatin1Char('/'), 1).section(QLatin1Char('+'), 0, 0);
    if (!format.isEmpty()) {
        parts.append(format);
        if (format.compare(QLatin1String("jpeg"), Qt::CaseInsensitive) == 0) {
            parts.append(QStringLiteral("jpg"));
        }
    }
    if (!item.device.isEmpty()) {
        parts.append(item.device);
    }
    return parts.join(QLatin1Char(' '));
}

bool HistorySearch::matchesText(const QString &text) const {
    if (_words.isEmpty()) {
        return true;
    }
    const QString folded = fold(text);
    return std::ranges::all_of(_words, [&](const QString &word) { return folded.contains(word); });
}

bool HistorySearch::matches(const HistoryItem &item) const {
    return matchesText(searchableText(item));
}

QList<TextSpan> HistorySearch::highlights(const QString &text) const {
    if (_words.isEmpty()) {
        return {};
    }
    const Folded folded = foldMapped(text, true);
    QList<TextSpan> found;
    for (const QString &word : _words) {
        for (qsizetype at = folded.text.indexOf(word); at >= 0;
             at = folded.text.indexOf(word, at + word.size())) {
            const qsizetype start = folded.from.at(at);
            const qsizetype end = folded.to.at(at + word.size() - 1);
            found.append({start, end - start});
        }
    }
    std::ranges::sort(found, {}, &TextSpan::start);
    QList<TextSpan> merged;
    for (const TextSpan &span : std::as_const(found)) {
        if (!merged.isEmpty() && span.start <= merged.last().start + merged.last().length) {
            TextSpan &last = merged.last();
            last.length = std::max(last.start + last.length, span.start + span.length) - last.start;
        } else {
            merged.append(span);
        }
    }
    return merged;
}

} // namespace dovrel
