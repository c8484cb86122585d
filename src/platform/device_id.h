#pragma once

#include "core/state/preferences.h"

#include <QString>

namespace dovrel {

inline const QString deviceIdKey = QStringLiteral("dovrel.deviceId");

/// A new device id: "dev-" and six base-36 digits (0-9, a-z), each drawn independently
/// and uniformly from the system's secure random generator.
[[nodiscard]] QString makeDeviceId();

/// This installation's device id from the preferences; made and stored on first need by
/// whichever program of the device (application, daemon, CLI) needs it first, and kept
/// from then on (unpairing does not remove it). Programs starting at once end with the
/// same id.
[[nodiscard]] QString deviceId(Preferences &preferences);

} // namespace dovrel
