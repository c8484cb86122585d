#pragma once

#include <QString>
#include <QStringView>

namespace dovrel {

/// The plain text a piece of HTML reads as, for a copy that offers HTML and no plain
/// text: what a terminal should paste and a card should show. Tags are dropped, with a
/// line break for a block (paragraph, heading, list item, table row, line break) and a
/// tab between table cells; what a page does not show (head, script, style, template,
/// comments) is left out; character references are decoded; runs of white space
/// outside `pre` read as one space. Needs no graphical session, so every program
/// (the application, the background service, `dovrel-cli`) makes the same text.
[[nodiscard]] QString plainTextOfHtml(QStringView html);

} // namespace dovrel
