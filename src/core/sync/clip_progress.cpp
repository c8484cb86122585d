/*
 * Tracks one large clip's stage (sealing, sending, receiving, opening) and how many of its bytes
 * are done, and emits changed only when something differs. Work that may run on another thread
 * reports through the function reporter returns, which only stores a count in a shared atomic. A
 * timer on this object polls that value and feeds advance, so changed comes from this object's
 * thread. Clips below largeClipBytes never start it.
 */
#include "core/sync/clip_progress.h"

#include <algorithm>

namespace dovrel {

QString formatMegabytes(qint64 bytes) {
    constexpr double megabyte = 1'000'000.0;
    // Below one megabyte one decimal is kept, so small sizes do not read as "0 MB": 240000 gives
    // "0.2 MB". From there on it rounds to whole megabytes: 2600000 gives "3 MB".
    if (bytes < 1'000'000) {
        return QStringLiteral("%1 MB").arg(double(bytes) / megabyte, 0, 'f', 1);
    }
    return QStringLiteral("%1 MB").arg(qRound64(double(bytes) / megabyte));
}

ClipProgress::ClipProgress(QObject *parent)
    : QObject(parent) {
    _pollTimer.setInterval(pollInterval);
    connect(&_pollTimer, &QTimer::timeout, this, &ClipProgress::_poll);
}

double ClipProgress::fraction() const {
    // -1 means the size is unknown, as for a receive whose frame has not all arrived; otherwise
    // the ratio is clamped to 0..1.
    if (_total <= 0) {
        return -1;
    }
    return std::clamp(double(_done) / double(_total), 0.0, 1.0);
}

QString ClipProgress::text() const {
    switch (_stage) {
    case Stage::Idle:
        return {};
    case Stage::Sealing:
        return QStringLiteral("Sealing %1").arg(formatMegabytes(_total));
    case Stage::Sending:
        return QStringLiteral("Sending %1 of %2")
            .arg(formatMegabytes(_done), formatMegabytes(_total));
    case Stage::Receiving:
        // The relay's frame does not say its size before it is all in.
        return _total > 0 ? QStringLiteral("Receiving %1 of %2")
                                .arg(formatMegabytes(_done), formatMegabytes(_total))
               : _done > 0 ? QStringLiteral("Receiving %1").arg(formatMegabytes(_done))
                           : QStringLiteral("Receiving");
    case Stage::Opening:
        return QStringLiteral("Opening %1").arg(formatMegabytes(_total));
    }
    return {};
}

QString ClipProgress::toolTip() const {
    const QString what = text();
    return what.isEmpty() ? QString() : QStringLiteral("Dovrel — ") + what;
}

void ClipProgress::begin(Stage stage, QString hash, qint64 total) {
    // A known total below largeClipBytes is not shown, but a total of 0 or less (unknown) still
    // starts progress.
    if (stage == Stage::Idle || (total > 0 && total < largeClipBytes)) {
        return;
    }
    // Drops the reporter of an earlier clip, so its late counts no longer reach advance.
    _reported.reset();
    _pollTimer.stop();
    _set(stage, std::move(hash), 0, total);
}

void ClipProgress::advance(qint64 done) {
    if (_stage == Stage::Idle) {
        return;
    }
    // Clamped to a known total, so a count that overshoots still reads as at most all done.
    _set(_stage, _hash, _total > 0 ? std::min(done, _total) : done, _total);
}

void ClipProgress::end(Stage stage, const QString &hash) {
    // Ends only the stage that is showing, and only for the same clip when both hashes are known.
    // Finishing an older clip therefore does not clear a newer one's progress.
    if (_stage != stage || (!hash.isEmpty() && !_hash.isEmpty() && hash != _hash)) {
        return;
    }
    _reported.reset();
    _pollTimer.stop();
    _set(Stage::Idle, QString(), 0, 0);
}

ClipProgress::Reporter ClipProgress::reporter(Stage stage, QString hash, qint64 total) {
    // Small clips get an empty Reporter and no progress display.
    if (total < largeClipBytes) {
        return {};
    }
    begin(stage, std::move(hash), total);
    // Created after begin, because begin resets _reported.
    _reported = std::make_shared<Reported>();
    _pollTimer.start();
    return [reported = _reported](qint64 done) {
        // Relaxed ordering is enough: only this one count is shared, and the next poll picks up
        // its latest value.
        reported->done.store(done, std::memory_order_relaxed);
    };
}

void ClipProgress::_poll() {
    if (_reported) {
        advance(_reported->done.load(std::memory_order_relaxed));
    }
}

void ClipProgress::_set(Stage stage, QString hash, qint64 done, qint64 total) {
    // Repeated polls with the same count stop here, so listeners see changed only on a real
    // change.
    if (stage == _stage && hash == _hash && done == _done && total == _total) {
        return;
    }
    _stage = stage;
    _hash = std::move(hash);
    _done = done;
    _total = total;
    Q_EMIT changed();
}

} // namespace dovrel
