#pragma once

#include "core/history/clipboard_writer.h"

namespace dovrel {

/// Writes text, with its HTML when it has some, to the desktop's clipboard
/// (QGuiApplication::clipboard()).
class SystemClipboardWriter final : public ClipboardWriter {
public:
    /// Throws dovrel::Error when there is no QGuiApplication to reach the clipboard.
    QCoro::Task<> setText(QString text, QString html) override;
};

} // namespace dovrel
