#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

namespace dovrel {
class Preferences;
}

namespace dovrel::savedfiles {

/// Where this device saved the files of one clip.
struct Location {
    QString folder;
    /// In the clip's order.
    QStringList paths;

    friend bool operator==(const Location &, const Location &) = default;
};

/// Kept beside the room's history cache, so that after a restart a card of files saved
/// here still opens their folder and copying it back puts the same files on the
/// clipboard instead of saving them again.
using Locations = QHash<QString, Location>;

/// "dovrel.savedFiles." and the same hash of the room token as the history cache's key.
[[nodiscard]] QString keyFor(const QString &roomToken);

/// A JSON object: the clip's hash → {"folder": …, "paths": […]}.
[[nodiscard]] QString encode(const Locations &locations);
/// Throws dovrel::Error when the text is not such an object.
[[nodiscard]] Locations decode(const QString &json);

/// What the store holds under key; nothing when it holds nothing readable (it only
/// spares saving files again).
[[nodiscard]] Locations read(Preferences &preferences, const QString &key);
void write(Preferences &preferences, const QString &key, const Locations &locations);

} // namespace dovrel::savedfiles
