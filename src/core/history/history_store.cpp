#include "core/history/history_store.h"

#include "core/crypto/primitives.h"
#include "core/files/file_clip.h"
#include "core/history/sealed_picture.h"
#include "core/models/errors.h"

#include <QDebug>
#include <QFuture>
#include <QSet>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <qcoro/qcorofuture.h>

namespace dovrel {

/// Waits for the store's one projection turn.
class HistoryStore::TurnAwaiter {
public:
    explicit TurnAwaiter(std::shared_ptr<Turns> turns)
        : _turns(std::move(turns)) {}
    bool await_ready() {
        if (_turns->busy) {
            return false;
        }
        _turns->busy = true;
        return true;
    }
    void await_suspend(std::coroutine_handle<> waiter) { _turns->waiting.push_back(waiter); }
    // A waiter is resumed with the turn already handed to it.
    void await_resume() const {}

private:
    std::shared_ptr<Turns> _turns;
};

/// Gives the turn back when a projection ends, however it ends.
class HistoryStore::TurnGuard {
public:
    explicit TurnGuard(std::shared_ptr<Turns> turns)
        : _turns(std::move(turns)) {}
    TurnGuard(const TurnGuard &) = delete;
    TurnGuard &operator=(const TurnGuard &) = delete;
    ~TurnGuard() {
        if (_turns->waiting.empty()) {
            _turns->busy = false;
            return;
        }
        // Handed over from the event loop, not from here: the projection ending now must
        // deliver its result to its caller before the next one can produce a newer one.
        const std::coroutine_handle<> next = _turns->waiting.front();
        _turns->waiting.pop_front();
        QTimer::singleShot(0, [next] { next.resume(); });
    }

private:
    std::shared_ptr<Turns> _turns;
};

namespace {

void throwIfGone(bool alive) {
    if (!alive) {
        throw Error(QStringLiteral("the history store was closed during a projection"));
    }
}

/// Indexes into the newest-first list: no content twice in a row, at most limit.
QList<qsizetype> pick(const QList<RemoteClip> &sorted, const QList<bool> &excluded,
                      qsizetype limit) {
    QList<qsizetype> picked;
    for (qsizetype i = 0; i < sorted.size() && picked.size() < limit; ++i) {
        if (excluded[i]) {
            continue;
        }
        if (!picked.isEmpty() && sorted[picked.last()].hash == sorted[i].hash) {
            continue;
        }
        picked.append(i);
    }
    return picked;
}

} // namespace

HistoryStore::HistoryStore(std::shared_ptr<const CryptoBox> box,
                           std::shared_ptr<ClipboardWriter> writer, qsizetype limit,
                           Pictures pictures)
    : _box(std::move(box))
    , _writer(std::move(writer))
    , _limit(limit)
    , _pictures(pictures) {}

HistoryStore::~HistoryStore() {
    _turns->alive = false;
    // Projections still waiting for a turn wake up, see the store gone and fail.
    for (const std::coroutine_handle<> waiter : std::exchange(_turns->waiting, {})) {
        QTimer::singleShot(0, [waiter] { waiter.resume(); });
    }
}

QCoro::Task<QList<HistoryItem>> HistoryStore::project(QList<RemoteClip> clips) {
    std::shared_ptr<Turns> turns = _turns;
    co_await TurnAwaiter(turns);
    const TurnGuard guard(turns);
    throwIfGone(turns->alive);
    co_return co_await _projectInTurn(std::move(clips), turns);
}

QCoro::Task<QList<HistoryItem>> HistoryStore::_projectInTurn(QList<RemoteClip> clips,
                                                             std::shared_ptr<Turns> turns) {
    const std::shared_ptr<const CryptoBox> box = _box;

    QList<RemoteClip> sorted = std::move(clips);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const RemoteClip &a, const RemoteClip &b) { return a.ts > b.ts; });

    // Clips that cannot be opened are left out, and the pick is made again without them,
    // so the list still holds up to limit items with no content twice in a row.
    QList<bool> excluded(sorted.size(), false);
    qsizetype unopened = 0;
    qsizetype mismatched = 0;
    QList<qsizetype> picked;
    for (;;) {
        picked = pick(sorted, excluded, _limit);
        QList<qsizetype> missingAt;
        QList<RemoteClip> missing;
        for (const qsizetype i : std::as_const(picked)) {
            if (!_cache.contains(_cacheKey(sorted[i]))) {
                missingAt.append(i);
                missing.append(sorted[i]);
            }
        }
        if (missing.isEmpty()) {
            break;
        }

        std::optional<QList<OpenedClip>> texts;
        try {
            texts = co_await box->openAllClips(missing);
        } catch (const Error &) {
            // Some clip of the batch cannot be opened; find out which below.
        }
        throwIfGone(turns->alive);
        if (texts) {
            // Decoding a large picture or file list takes long enough to be felt: on a
            // worker. The future is made apart from the co_await (GCC 12 destroys
            // temporaries of an awaited expression wrongly).
            QFuture<QList<Cached>> preparing =
                QtConcurrent::run(&HistoryStore::_prepareAll, std::move(*texts), box, _pictures);
            const QList<Cached> prepared = co_await preparing;
            throwIfGone(turns->alive);
            for (qsizetype k = 0; k < missing.size(); ++k) {
                _cache.insert(_cacheKey(missing[k]), prepared[k]);
            }
            break;
        }

        // One by one, still on a worker, keeping those that open.
        bool leftOut = false;
        for (qsizetype k = 0; k < missing.size(); ++k) {
            std::optional<QList<OpenedClip>> one;
            QList<RemoteClip> single;
            single.append(missing[k]);
            try {
                one = co_await box->openAllClips(std::move(single));
            } catch (const FingerprintMismatch &) {
                ++mismatched;
            } catch (const Error &) {
                ++unopened;
            }
            throwIfGone(turns->alive);
            if (one && one->size() == 1) {
                QFuture<QList<Cached>> preparing =
                    QtConcurrent::run(&HistoryStore::_prepareAll, std::move(*one), box, _pictures);
                const QList<Cached> prepared = co_await preparing;
                throwIfGone(turns->alive);
                _cache.insert(_cacheKey(missing[k]), prepared.front());
            } else {
                excluded[missingAt[k]] = true;
                leftOut = true;
            }
        }
        if (!leftOut) {
            break;
        }
    }

    QList<HistoryItem> items;
    items.reserve(picked.size());
    QSet<QString> kept;
    for (const qsizetype i : std::as_const(picked)) {
        const RemoteClip &clip = sorted[i];
        const QString key = _cacheKey(clip);
        const auto cached = _cache.constFind(key);
        if (cached == _cache.cend()) {
            continue;
        }
        // A clip of the older form shows the details it carries, which may differ from
        // those of another clip of the same content kept under the same fingerprint.
        const ClipDetails details =
            clip.sealsDetails() ? cached->details
                                : ClipDetails{clip.source, clip.device, clip.kind, clip.mime};
        HistoryItem item(cached->text, clip.hash, details.device, details.kind, details.mime,
                         cached->bytes, clip.ts);
        item.source = details.source;
        item.html = details.html;
        item.picture = cached->picture;
        item.files = cached->files;
        items.append(std::move(item));
        kept.insert(key);
    }
    _cache.removeIf([&](const auto &entry) { return !kept.contains(entry.key()); });
    if (unopened + mismatched > 0) {
        // Counts only: neither content nor fingerprints belong in the log.
        qWarning().noquote() << QStringLiteral("HistoryStore: left out %1 clip(s) that cannot be "
                                               "opened and %2 whose content does not match "
                                               "its fingerprint")
                                    .arg(unopened)
                                    .arg(mismatched);
    }
    co_return items;
}

QString HistoryStore::_cacheKey(const RemoteClip &clip) {
    return clip.sealsDetails() ? clip.hash + QLatin1Char(' ') + clip.iv : clip.hash;
}

QList<HistoryStore::Cached> HistoryStore::_prepareAll(QList<OpenedClip> opened,
                                                      std::shared_ptr<const CryptoBox> box,
                                                      Pictures pictures) {
    QList<Cached> prepared;
    prepared.reserve(opened.size());
    for (OpenedClip &clip : opened) {
        // Taken out of the list, so that an image's text is held only once and can be
        // wiped.
        QString text = std::exchange(clip.text, QString());
        prepared.append(_prepare(clip.clip, std::move(text), box, pictures));
    }
    return prepared;
}

HistoryStore::Cached HistoryStore::_prepare(const RemoteClip &clip, QString text,
                                            const std::shared_ptr<const CryptoBox> &box,
                                            Pictures pictures) {
    const ClipDetails details{clip.source, clip.device, clip.kind, clip.mime, clip.html};
    if (clip.kind == clipkind::file) {
        // Only the names and sizes are kept; the bytes, up to tens of megabytes, stay in
        // the sealed clip until they are saved again.
        try {
            QByteArray content = crypto::decodeBase64Strict(text);
            crypto::wipe(text);
            QList<ClipFile> files = fileclip::describe(content);
            auto sealed = std::make_shared<const SealedPicture>(clip, box, content.size());
            crypto::wipe(content);
            return Cached{std::nullopt, QString(), std::move(sealed), details, std::move(files)};
        } catch (const Error &) {
            // Opened and matched, so this does not happen; were it to, the card shows
            // no files rather than the worker's failure ending the whole list.
            crypto::wipe(text);
            return Cached{std::nullopt, QString(), nullptr, details};
        }
    }
    if (clip.isImage()) {
        std::optional<QByteArray> bytes;
        try {
            bytes = crypto::decodeBase64Strict(text);
        } catch (const FormatError &) {
            // Shown without a picture; copying it writes the text.
        }
        if (bytes) {
            crypto::wipe(text);
            if (pictures == Pictures::Sealed) {
                // Opened once to prove it decodes and to learn its size; after that only
                // the sealed clip (its ciphertext usually spooled to a file) is kept.
                auto picture = std::make_shared<const SealedPicture>(clip, box, bytes->size());
                crypto::wipe(*bytes);
                return Cached{std::nullopt, QString(), std::move(picture), details};
            }
            // The picture is kept once, as bytes: its base64 text in 16-bit characters
            // would take 2.7 times as much memory again.
            return Cached{std::move(bytes), QString(), nullptr, details};
        }
    }
    return Cached{std::nullopt, std::move(text), nullptr, details};
}

QCoro::Task<> HistoryStore::applyItem(HistoryItem item) {
    if (!_writer) {
        throw Error(QStringLiteral("this history store has no clipboard to write to"));
    }
    const std::shared_ptr<ClipboardWriter> writer = _writer;
    co_await writer->setText(std::move(item.text), std::move(item.html));
}

} // namespace dovrel
