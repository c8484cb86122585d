#pragma once

#include <QString>

class QMimeData;

namespace dovrel {

/// True when the clipboard content carries a password manager's marker asking
/// clipboard tools to leave it alone: "x-kde-passwordManagerHint" = "secret" (KDE and
/// most Linux password managers), ExcludeClipboardContentFromMonitorProcessing or
/// CanIncludeInClipboardHistory = 0 (Windows), org.nspasteboard.ConcealedType (macOS).
/// Such content is never sent to other devices.
[[nodiscard]] bool isConcealed(const QMimeData *data);

/// Clipboard content for a secret the user copies (the group key): the text, marked the
/// way password managers mark theirs, so that clipboard history tools do not keep it and
/// this device's own watcher does not send it into the shared history. The caller owns
/// the result (QClipboard::setMimeData takes it).
[[nodiscard]] QMimeData *concealedText(const QString &text);

} // namespace dovrel
