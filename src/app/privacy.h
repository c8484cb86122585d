#pragma once

class QMimeData;

namespace dovrel {

/// True when the clipboard content carries a password manager's marker asking
/// clipboard tools to leave it alone: "x-kde-passwordManagerHint" = "secret" (KDE and
/// most Linux password managers), ExcludeClipboardContentFromMonitorProcessing or
/// CanIncludeInClipboardHistory = 0 (Windows), org.nspasteboard.ConcealedType (macOS).
/// Such content is never sent to other devices.
[[nodiscard]] bool isConcealed(const QMimeData *data);

} // namespace dovrel
