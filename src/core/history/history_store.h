#pragma once

#include "core/crypto/crypto_box.h"
#include "core/history/clipboard_writer.h"
#include "core/models/clip_records.h"

#include <QByteArray>
#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QString>
#include <coroutine>
#include <deque>
#include <memory>
#include <optional>

namespace dovrel {

/// Turns the room's history, as the relay reports it, into the items the history list
/// shows: at most `limit` decrypted items, newest first, without the same content twice
/// in a row. Plaintexts already opened are kept, so a new report opens only the clips
/// not seen before.
///
/// Projections run one at a time, in the order they were asked for: a later call waits
/// until the earlier one has handed its result to its caller. A caller that shows each
/// result as it arrives therefore always ends up showing the newest report, however
/// long an earlier batch takes.
class HistoryStore {
public:
    static constexpr qsizetype defaultLimit = 25;

    /// How image items carry their pictures.
    enum class Pictures {
        /// As bytes, held as long as the item is shown.
        Held,
        /// Sealed (HistoryItem::picture): opened again whenever something needs one, so a
        /// list of screenshots costs next to no memory. For the long-running interface.
        Sealed,
    };

    /// writer may be null for a store that only projects; applyItem then throws.
    HistoryStore(std::shared_ptr<const CryptoBox> box, std::shared_ptr<ClipboardWriter> writer,
                 qsizetype limit = defaultLimit, Pictures pictures = Pictures::Held);
    ~HistoryStore();
    HistoryStore(const HistoryStore &) = delete;
    HistoryStore &operator=(const HistoryStore &) = delete;

    /// The items for a history list given in any order. Clips that cannot be opened (a
    /// damaged clip, or one sealed under another key) or whose content does not match
    /// their hash are left out rather than failing the whole projection, and counted in
    /// a diagnostic line. Throws Error when the store is destroyed before it is done.
    [[nodiscard]] QCoro::Task<QList<HistoryItem>> project(QList<RemoteClip> clips);

    /// Writes the item's text through the clipboard writer.
    QCoro::Task<> applyItem(HistoryItem item);

    /// Number of plaintexts kept; after a projection, exactly its items' contents.
    qsizetype cacheSize() const { return _cache.size(); }

private:
    struct Cached {
        std::optional<QByteArray> bytes;
        QString text;
        std::shared_ptr<const SealedPicture> picture;
        /// What the clip's seal held.
        ClipDetails details;
        /// A clip of files: its files; their bytes stay sealed (picture opens to them).
        QList<ClipFile> files = {};
    };
    /// Where a clip's plaintext is kept: by fingerprint, or, for a clip that seals its
    /// details, by fingerprint and nonce, since the same content sent from two devices
    /// carries two names that only opening each tells.
    static QString _cacheKey(const RemoteClip &clip);

    /// Hands out turns for projections, first come first served. Shared with the
    /// coroutines so that a turn can still be given back after the store is gone.
    struct Turns {
        bool alive = true;
        bool busy = false;
        std::deque<std::coroutine_handle<>> waiting;
    };
    class TurnAwaiter;
    class TurnGuard;

    QCoro::Task<QList<HistoryItem>> _projectInTurn(QList<RemoteClip> clips,
                                                   std::shared_ptr<Turns> turns);
    /// What is kept of opened clips, made from them alone so it can run on a worker.
    static QList<Cached> _prepareAll(QList<OpenedClip> opened, std::shared_ptr<const CryptoBox> box,
                                     Pictures pictures);
    static Cached _prepare(const RemoteClip &clip, QString text,
                           const std::shared_ptr<const CryptoBox> &box, Pictures pictures);

    std::shared_ptr<const CryptoBox> _box;
    std::shared_ptr<ClipboardWriter> _writer;
    qsizetype _limit;
    Pictures _pictures;
    QHash<QString, Cached> _cache;
    std::shared_ptr<Turns> _turns = std::make_shared<Turns>();
};

} // namespace dovrel
