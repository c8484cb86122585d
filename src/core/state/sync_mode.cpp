/*
 * Maps SyncMode to and from the word kept under one preferences key. parse tries each mode's
 * format in turn, so the words are spelled only in format and the two cannot drift apart. read
 * falls back to SendReceive when the word is missing or unknown.
 */
#include "core/state/sync_mode.h"

namespace dovrel::syncmode {

QString format(SyncMode mode) {
    switch (mode) {
    case SyncMode::SendReceive:
        return QStringLiteral("send-receive");
    case SyncMode::Send:
        return QStringLiteral("send");
    case SyncMode::Receive:
        return QStringLiteral("receive");
    case SyncMode::Paused:
        return QStringLiteral("paused");
    }
    // Reached only with a value outside the enum, such as a cast integer.
    Q_UNREACHABLE();
    return QString();
}

std::optional<SyncMode> parse(QStringView word) {
    for (const SyncMode mode :
         {SyncMode::SendReceive, SyncMode::Send, SyncMode::Receive, SyncMode::Paused}) {
        // The comparison is exact and case-sensitive: "Send" or " send" yields nothing.
        if (word == format(mode)) {
            return mode;
        }
    }
    return std::nullopt;
}

SyncMode read(Preferences &preferences) {
    const std::optional<QString> stored = preferences.getString(preferenceKey);
    return stored ? parse(*stored).value_or(SyncMode::SendReceive) : SyncMode::SendReceive;
}

void write(Preferences &preferences, SyncMode mode) {
    preferences.setString(preferenceKey, format(mode));
}

} // namespace dovrel::syncmode
