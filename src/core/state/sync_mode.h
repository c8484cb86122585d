#pragma once

#include "core/state/preferences.h"

#include <QString>
#include <optional>

namespace dovrel {

/// Which way clips travel for this device. One setting in the preferences store, shared
/// by the application, the background service and the CLI, and read at every decision so
/// that a change made by one of them holds at once for the others.
enum class SyncMode {
    /// Copies go out and the others' clips are put on the clipboard.
    SendReceive,
    /// Copies go out; nothing is put on this clipboard.
    Send,
    /// Nothing copied here goes out; the others' clips are put on the clipboard.
    Receive,
    /// Neither: the history still updates, and copying back from it still works.
    Paused,
};

namespace syncmode {

inline const QString preferenceKey = QStringLiteral("dovrel.syncMode");

/// The stored word: "send-receive", "send", "receive" or "paused".
[[nodiscard]] QString format(SyncMode mode);
/// The mode a stored word names; nothing for any other text.
[[nodiscard]] std::optional<SyncMode> parse(QStringView word);
/// The mode in the store: send and receive when none is stored or the word is unknown,
/// so that a store written by a newer version never stops a device syncing.
[[nodiscard]] SyncMode read(Preferences &preferences);
void write(Preferences &preferences, SyncMode mode);

[[nodiscard]] constexpr bool sends(SyncMode mode) {
    return mode == SyncMode::SendReceive || mode == SyncMode::Send;
}
[[nodiscard]] constexpr bool receives(SyncMode mode) {
    return mode == SyncMode::SendReceive || mode == SyncMode::Receive;
}

} // namespace syncmode

} // namespace dovrel
