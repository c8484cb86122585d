#pragma once

#include "core/models/clip_records.h"
#include "core/state/preferences.h"

#include <QList>
#include <QString>
#include <algorithm>

namespace dovrel {

/// Which kinds of clip this device syncs, and the largest image it sends without being
/// asked. Kept in the preferences store shared by the application, the background
/// service and the CLI, and read at every decision, so a change made in one holds at
/// once for the others.
struct SyncKinds {
    static constexpr qint64 megabyte = 1'000'000;
    static constexpr qint64 defaultImageLimit = 10 * megabyte;

    bool texts = true;
    bool images = true;
    /// Images of more bytes than this are kept back until the person sends them.
    qint64 imageLimit = defaultImageLimit;
    /// Clips of files whose content (names, lengths and bytes) is larger than this are
    /// kept back until the person sends them. 50 MiB asked, bounded by what one clip
    /// carries (sendlimits::fileBytes).
    qint64 fileLimit = defaultFileLimit();

    static constexpr qint64 defaultFileLimit() {
        return std::min<qint64>(50 * 1024 * 1024, sendlimits::fileBytes);
    }

    friend bool operator==(const SyncKinds &, const SyncKinds &) = default;
};

namespace synckinds {

inline const QString textsKey = QStringLiteral("dovrel.sync.texts");
inline const QString imagesKey = QStringLiteral("dovrel.sync.images");
inline const QString imageLimitKey = QStringLiteral("dovrel.sync.imageLimit");
/// Bytes, as a decimal number, like imageLimitKey.
inline const QString fileLimitKey = QStringLiteral("dovrel.sync.fileLimit");

/// The limits a person picks from; the last is the most the relay takes.
[[nodiscard]] QList<qint64> imageLimitChoices();
/// "1 MB", "10 MB"; the relay's maximum as "Any size".
[[nodiscard]] QString formatLimit(qint64 bytes);

/// The file limits a person picks from (Settings, "Send files up to"); the last is the
/// most one clip carries.
[[nodiscard]] QList<qint64> fileLimitChoices();
/// "1 MB", "10 MB"; the most one clip carries as "Any size".
[[nodiscard]] QString formatFileLimit(qint64 bytes);

/// What the store holds. A missing or unreadable value reads as its default, so a store
/// written by another version never stops a device syncing; a limit that is not one of
/// the choices is still honoured, bounded by what the relay takes.
[[nodiscard]] SyncKinds read(Preferences &preferences);
void write(Preferences &preferences, const SyncKinds &kinds);

/// What becomes of a clip copied on this device.
enum class Outgoing {
    Send,
    /// Its kind is switched off: not sent, now or later.
    Skip,
    /// An image over the limit: kept here until the person sends it.
    Hold,
};

/// kind is "text", "image" or "file"; bytes the UTF-8 length of a text, the image's bytes
/// or the whole content of a clip of files. Files sync whenever texts or images do not
/// matter: there is no switch for them, only their limit.
[[nodiscard]] Outgoing judgeOutgoing(const SyncKinds &kinds, const QString &kind, qint64 bytes);
/// Whether a clip of this kind from another device is put on this clipboard.
[[nodiscard]] bool applies(const SyncKinds &kinds, const QString &kind);
/// "Not sent: larger than 10 MB."
[[nodiscard]] QString heldNote(qint64 limit);
/// The same for files: "Not sent: larger than 25 MB."; at the most one clip carries the
/// number is given too ("48.0 MB"), never "Any size".
[[nodiscard]] QString heldFilesNote(qint64 limit);

} // namespace synckinds

} // namespace dovrel
