#pragma once

#include "core/models/clip_records.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace dovrel {

/// A stretch of a text, in UTF-16 code units of the text as given (not of its folded form).
struct TextSpan {
    qsizetype start = 0;
    qsizetype length = 0;
    friend bool operator==(const TextSpan &, const TextSpan &) = default;
};

/// Finds clips by what a person types: every word of the query must appear somewhere in
/// the clip, in any order, ignoring case and accents. A text is found by its text; an
/// image, which has no words of its own, by "image", its format ("png", "jpeg", "jpg"…)
/// and the name of the device that sent it. Works on opened clips only, on this device.
///
/// The web client folds and matches by the same rules (web/src/core/search.ts), so a
/// query finds the same clips everywhere.
class HistorySearch {
public:
    HistorySearch() = default;
    explicit HistorySearch(const QString &query);

    /// No words: everything matches and nothing is highlighted.
    bool isEmpty() const { return _words.isEmpty(); }
    /// The query's words, folded.
    const QStringList &words() const { return _words; }

    [[nodiscard]] bool matches(const HistoryItem &item) const;
    /// Whether every word appears in this text.
    [[nodiscard]] bool matchesText(const QString &text) const;
    /// Where the words appear in this text, in order, overlapping or touching
    /// stretches merged into one. Empty for an empty query.
    [[nodiscard]] QList<TextSpan> highlights(const QString &text) const;

    /// What an item is found by (see the class comment).
    [[nodiscard]] static QString searchableText(const HistoryItem &item);
    /// The form texts are compared in: each character decomposed (compatibility
    /// decomposition), its combining marks dropped, then case-folded. "Café" and "CAFE"
    /// both become "cafe".
    [[nodiscard]] static QString fold(const QString &text);

private:
    QStringList _words;
};

} // namespace dovrel
