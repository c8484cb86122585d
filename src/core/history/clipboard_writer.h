#pragma once

#include <QCoroTask>
#include <QString>

namespace dovrel {

/// Puts text on the system clipboard. The core only knows this interface; the platform
/// layer implements it.
class ClipboardWriter {
public:
    virtual ~ClipboardWriter() = default;
    /// Replaces the clipboard's content with the text, as plain text.
    virtual QCoro::Task<> setText(QString text) = 0;
};

} // namespace dovrel
