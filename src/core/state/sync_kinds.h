#pragma once

#include "core/state/preferences.h"

#include <QList>
#include <QString>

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

    friend bool operator==(const SyncKinds &, const SyncKinds &) = default;
};

namespace synckinds {

inline const QString textsKey = QStringLiteral("dovrel.sync.texts");
inline const QString imagesKey = QStringLiteral("dovrel.sync.images");
inline const QString imageLimitKey = QStringLiteral("dovrel.sync.imageLimit");

/// The limits a person picks from; the last is the most the relay takes.
[[nodiscard]] QList<qint64> imageLimitChoices();
/// "1 MB", "10 MB"; the relay's maximum as "Any size".
[[nodiscard]] QString formatLimit(qint64 bytes);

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

/// kind is "text" or "image"; bytes the UTF-8 length of a text or the image's bytes.
[[nodiscard]] Outgoing judgeOutgoing(const SyncKinds &kinds, const QString &kind, qint64 bytes);
/// Whether a clip of this kind from another device is put on this clipboard.
[[nodiscard]] bool applies(const SyncKinds &kinds, const QString &kind);
/// "Not sent: larger than 10 MB."
[[nodiscard]] QString heldNote(qint64 limit);

} // namespace synckinds

} // namespace dovrel
