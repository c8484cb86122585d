#pragma once

#include <QCoroTask>
#include <QString>

namespace dovrel {

/// Puts text on the system clipboard. The core only knows this interface; the platform
/// layer implements it.
class ClipboardWriter {
public:
    virtual ~ClipboardWriter() = default;
    /// Replaces the clipboard's content with the text, as plain text, and with the same
    /// text as HTML beside it in one item when html is not empty.
    virtual QCoro::Task<> setText(QString text, QString html) = 0;
};

} // namespace dovrel
