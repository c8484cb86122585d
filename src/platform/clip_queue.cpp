/*
 * Keeps clips as files in one per-user directory: writers stage each file as ".part" and rename it
 * into place, and drain takes finished files off the disk in name order, in bounded batches,
 * returning text for valid UTF-8 files and bytes for image extensions. A drainer marks itself live
 * with a beat file whose modification time comes from the queue's clock; enforceBound stays away
 * from the directory while any beat is young and otherwise evicts old files until count and bytes
 * fit. Failed names, per-name failure counts and an escalating cooldown are kept in memory for
 * callers to consult between drains. ClipQueueWatch reports listing changes, ignoring beat files.
 */
#include "platform/clip_queue.h"

#include "core/crypto/primitives.h"
#include "core/models/errors.h"

#include <QCoroFuture>
#include <QDir>
#include <QFile>
#include <QFileSystemWatcher>
#include <QStandardPaths>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

namespace dovrel {

namespace {

using namespace std::chrono_literals;

// A ".part" file, or an empty clip, whose modification is older than this is removed.
constexpr auto staleAge = 30s;
// _beat rewrites its file at most once per this interval, however often drains run.
constexpr auto beatRefresh = 5s;
// A beat younger than this means a drain is live, and enforceBound then leaves the directory
// alone.
constexpr auto liveBeatAge = 60s;
// Beats between liveBeatAge and this age are neither live nor removed; older ones are deleted.
constexpr auto staleBeatAge = 300s;
// Only files last modified longer ago than this may be evicted by enforceBound.
constexpr auto evictionMinimumAge = 60s;
// A parked ".dead" file is deleted once it is older than a day.
constexpr auto parkedLifetime = 86'400s;
constexpr auto boundPause = 60s;
constexpr auto boundPauseWhileLive = 15s;
// hasUntriedWork reuses its last answer for this long instead of listing the directory again.
constexpr auto untriedCacheTime = 300ms;
// Escalating cooldowns double from here: 15, 30, 60, 120, then 240 seconds.
constexpr auto cooldownBase = 15s;
constexpr auto cooldownCap = 240s;

const QString partSuffix = QStringLiteral(".part");
const QString deadSuffix = QStringLiteral(".dead");

/// The text after the last "." of the name, in lower case; empty without a dot.
QString extensionOf(const QString &name) {
    // "Photo.PNG" gives "png"; "a.tar.gz" gives "gz"; a trailing dot gives an empty extension.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

// std::filesystem::rename replaces an existing target file; the error_code overload reports
// failure as false instead of throwing.
bool renameReplacing(const QString &from, const QString &to) {
    std::error_code error;
    std::filesystem::rename(QFile::encodeName(from).toStdString(),
                            QFile::encodeName(to).toStdString(), error);
    return !error;
}

// Returns nothing when the file cannot be opened or read, so an unreadable file stays distinct
// from an empty one.
std::optional<QByteArray> readWhole(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        return std::nullopt;
    }
    return content;
}

} // namespace

ClipQueueItem ClipQueueItem::ofText(QString name, QString text) {
    ClipQueueItem item;
    item.text = std::move(text);
    item.name = std::move(name);
    return item;
}

ClipQueueItem ClipQueueItem::ofImage(QString name, QByteArray bytes, QString mime) {
    ClipQueueItem item;
    item.bytes = std::move(bytes);
    item.mime = std::move(mime);
    item.name = std::move(name);
    return item;
}

// For text this counts UTF-16 code units, not encoded bytes, so drain's byte total is approximate
// for text.
qint64 ClipQueueItem::size() const {
    if (bytes) {
        return bytes->size();
    }
    if (text) {
        return text->size();
    }
    return 0;
}

// ---- Watch ----

ClipQueueWatch::ClipQueueWatch(QString directory)
    : _directory(std::move(directory))
    , _watcher(std::make_unique<QFileSystemWatcher>()) {
    // The baseline snapshot and the signal are set only when the directory could be watched;
    // otherwise isWatching reports false.
    if (_watcher->addPath(_directory)) {
        _last = _snapshot();
        connect(_watcher.get(), &QFileSystemWatcher::directoryChanged, this,
                &ClipQueueWatch::_check);
    }
}

ClipQueueWatch::~ClipQueueWatch() = default;

bool ClipQueueWatch::isWatching() const {
    return !_watcher->directories().isEmpty();
}

// Each entry is "name/size/mtime" in name order, so any rename, resize or rewrite changes the
// list; beats are left out so heartbeats never raise changed.
QStringList ClipQueueWatch::_snapshot() const {
    QStringList entries;
    const QFileInfoList files =
        QDir(_directory).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
    for (const QFileInfo &file : files) {
        if (file.fileName().startsWith(ClipQueue::beatPrefix)) {
            continue;
        }
        entries.append(QStringLiteral("%1/%2/%3")
                           .arg(file.fileName())
                           .arg(file.size())
                           .arg(file.lastModified().toMSecsSinceEpoch()));
    }
    return entries;
}

// directoryChanged can fire without a visible change to the listing; changed is emitted only when
// the snapshot differs.
void ClipQueueWatch::_check() {
    QStringList now = _snapshot();
    if (now == _last) {
        return;
    }
    _last = std::move(now);
    Q_EMIT changed();
}

// ---- Queue ----

ClipQueue::ClipQueue(Options options)
    : _options(std::move(options)) {
    if (!_options.clock) {
        _options.clock = Timestamp::now;
    }
}

// Allocated once and deliberately leaked.
ClipQueue &ClipQueue::shared() {
    // Never destroyed: drains still running while statics are torn down may use it.
    static auto *queue = new ClipQueue(Options{defaultDirectory(), Timestamp::now});
    return *queue;
}

std::optional<QString> ClipQueue::defaultDirectory() {
#if defined(Q_OS_WIN)
    // No queue directory on Windows: every operation that needs it does nothing or returns empty.
    return std::nullopt;
#else
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) {
        return std::nullopt;
    }
    return data + QStringLiteral("/dovrel/queue");
#endif
}

std::optional<QString> ClipQueue::imageMimeForName(const QString &name) {
    const QString extension = extensionOf(name);
    if (extension == u"png") {
        return QStringLiteral("image/png");
    }
    if (extension == u"jpg" || extension == u"jpeg") {
        return QStringLiteral("image/jpeg");
    }
    if (extension == u"webp") {
        return QStringLiteral("image/webp");
    }
    if (extension == u"gif") {
        return QStringLiteral("image/gif");
    }
    return std::nullopt;
}

// Owner-only permissions are applied only to a directory created here; an existing one keeps its
// own.
bool ClipQueue::ensureDirectory(const QString &path) {
    if (QFileInfo(path).isDir()) {
        return true;
    }
    if (!QDir().mkpath(path)) {
        return false;
    }
    QFile::setPermissions(path,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return true;
}

// A half-written clip is never visible under its final name: drain skips ".part" files, and the
// rename happens only after every byte is written and flushed.
bool ClipQueue::writeFile(const QString &directory, const QString &name,
                          const QByteArray &content) {
    const QString target = directory + QLatin1Char('/') + name;
    const QString part = target + partSuffix;
    {
        QFile file(part);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return false;
        }
        // Clipboard contents: for this user's eyes only.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // A short write or failed flush removes the staged file so it does not linger until
        // reaped.
        if (file.write(content) != content.size() || !file.flush()) {
            file.close();
            QFile::remove(part);
            return false;
        }
    }
    if (!renameReplacing(part, target)) {
        QFile::remove(part);
        return false;
    }
    return true;
}

Timestamp ClipQueue::_now() const {
    return _options.clock();
}

QFileInfoList ClipQueue::_listFiles(const QString &dir) const {
    // Regular files only: links could make the queue send files from elsewhere.
    return QDir(dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::NoSort);
}

// Stats the path again rather than trusting the cached info; a vanished file or one without a time
// is never "older", so it is never removed.
bool ClipQueue::_olderThan(const QFileInfo &file, std::chrono::microseconds age) const {
    const QFileInfo fresh(file.absoluteFilePath());
    if (!fresh.exists()) {
        return false;
    }
    const QDateTime modified = fresh.lastModified();
    if (!modified.isValid()) {
        return false;
    }
    return _now() - Timestamp::fromDateTime(modified) > age;
}

void ClipQueue::_reapIfStale(const QFileInfo &file) {
    if (_olderThan(file, staleAge)) {
        QFile::remove(file.absoluteFilePath());
    }
}

// Returns items already deleted from disk, so the caller owns them; on any exception they are
// written back and an empty list returned.
QCoro::Task<QList<ClipQueueItem>> ClipQueue::drain(QSet<QString> skip) {
    const std::optional<QString> dir = _dir();
    if (!dir || !QFileInfo(*dir).isDir()) {
        co_return {};
    }
    QList<ClipQueueItem> result;
    bool failed = false;
    try {
        QFileInfoList files = _listFiles(*dir);
        files.erase(
            std::remove_if(files.begin(), files.end(),
                           [](const QFileInfo &f) { return f.fileName().startsWith(beatPrefix); }),
            files.end());
        // Files are taken in absolute-path order, which within one directory is name order.
        std::sort(files.begin(), files.end(), [](const QFileInfo &a, const QFileInfo &b) {
            return a.absoluteFilePath() < b.absoluteFilePath();
        });
        if (files.isEmpty()) {
            co_return {};
        }
        // The beat is written only when there are files, telling other processes' enforceBound to
        // hold off while this drain reads.
        _beat(*dir);
        qint64 total = 0;
        for (const QFileInfo &file : std::as_const(files)) {
            const QString name = file.fileName();
            const QString extension = extensionOf(name);
            if (extension == u"part") {
                _reapIfStale(file);
                continue;
            }
            if (extension == u"dead" || skip.contains(name)) {
                continue;
            }
            // The first item is always taken even if it alone exceeds the byte budget; after that
            // the batch stops at maxBatchItems items or once the running total reaches
            // _maxDrainBytes.
            if (!result.isEmpty() && (result.size() >= maxBatchItems || total >= _maxDrainBytes)) {
                break;
            }
            std::optional<QString> mime = imageMimeForName(name);
            QCoro::Task<std::optional<ClipQueueItem>> taking = _drainFile(file, std::move(mime));
            std::optional<ClipQueueItem> item = co_await std::move(taking);
            if (!item) {
                continue;
            }
            total += item->size();
            result.append(std::move(*item));
        }
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed) {
        // Whatever was already taken off the disk goes back rather than being lost.
        QList<ClipQueueItem> taken = std::exchange(result, {});
        QCoro::Task<> writing = requeueAll(std::move(taken));
        co_await std::move(writing);
    }
    co_return result;
}

// Reads off the event-loop thread; without an image mime the content must be strict UTF-8, and a
// file that cannot be read or decoded is recorded as tried and left on disk.
QCoro::Task<std::optional<ClipQueueItem>> ClipQueue::_drainFile(QFileInfo file,
                                                                std::optional<QString> mime) {
    const QString path = file.absoluteFilePath();
    const QString name = file.fileName();
    // Named, never a temporary of the co_await: GCC 12 destroys those twice.
    QFuture<std::optional<QByteArray>> reading =
        QtConcurrent::run([path] { return readWhole(path); });
    const std::optional<QByteArray> content = co_await reading;
    std::optional<QString> text;
    if (content && !mime) {
        try {
            text = crypto::decodeUtf8Strict(*content);
        } catch (const FormatError &) {
            // Not the UTF-8 a text clip must be: left in place like an unreadable file.
        }
    }
    if (!content || (!mime && !text)) {
        noteAttemptFailed(name);
        co_return std::nullopt;
    }
    // An empty file is left until it is older than staleAge, then removed without being returned.
    if (content->isEmpty()) {
        _reapIfStale(file);
        co_return std::nullopt;
    }
    // Deleted before returning, so the same clip is not taken again by a later drain.
    QFile::remove(path);
    if (mime) {
        co_return ClipQueueItem::ofImage(name, *content, *mime);
    }
    co_return ClipQueueItem::ofText(name, std::move(*text));
}

QCoro::Task<> ClipQueue::requeue(ClipQueueItem item) {
    const std::optional<QString> dir = _dir();
    // A name containing "/" would write outside the queue directory, so it is dropped.
    if (!dir || item.name.contains(QLatin1Char('/'))) {
        co_return;
    }
    if (!ensureDirectory(*dir)) {
        co_return;
    }
    // Images keep their bytes; text is written back as UTF-8, matching what _drainFile decodes.
    QByteArray content = item.bytes ? *item.bytes : item.text.value_or(QString()).toUtf8();
    const QString directory = *dir;
    const QString name = item.name;
    QFuture<bool> writing = QtConcurrent::run([directory, name, content = std::move(content)] {
        return writeFile(directory, name, content);
    });
    co_await writing;
}

// Items are written one after another, each awaited before the next starts.
QCoro::Task<> ClipQueue::requeueAll(QList<ClipQueueItem> items) {
    for (ClipQueueItem &item : items) {
        QCoro::Task<> writing = requeue(std::move(item));
        co_await std::move(writing);
    }
}

// Renames the clip to NAME.dead, which drain and hasUntriedWork skip and enforceBound deletes
// after parkedLifetime; false when there is no such file or the rename fails.
bool ClipQueue::parkFile(const std::optional<QString> &name) {
    const std::optional<QString> dir = _dir();
    if (!name || name->contains(QLatin1Char('/')) || !dir) {
        return false;
    }
    const QString path = *dir + QLatin1Char('/') + *name;
    if (!QFileInfo::exists(path) || !renameReplacing(path, path + deadSuffix)) {
        return false;
    }
    qDebug("%s", qUtf8Printable(QStringLiteral("ClipQueue: parked unprocessable clip ") + *name));
    return true;
}

// A first-in, first-out list of names with a set for lookup; the oldest name drops only once the
// list exceeds maxTriedNames, so it can hold one more, and a repeated name is not added twice.
void ClipQueue::noteAttemptFailed(const QString &name) {
    if (_tried.size() > maxTriedNames) {
        _triedIndex.remove(_tried.takeFirst());
    }
    if (!_triedIndex.contains(name)) {
        _tried.append(name);
        _triedIndex.insert(name);
    }
}

// Counts failures per name; on the giveUpCount-th failure the entry is dropped and true is
// returned, so the count starts over if the name fails again.
bool ClipQueue::noteItemFailure(const std::optional<QString> &name) {
    if (!name) {
        return false;
    }
    while (_failures.size() > maxFailureEntries) {
        _failures.removeFirst();
    }
    auto entry = std::find_if(_failures.begin(), _failures.end(),
                              [&](const auto &e) { return e.first == *name; });
    if (entry == _failures.end()) {
        _failures.append({*name, 0});
        entry = std::prev(_failures.end());
    }
    entry->second += 1;
    if (entry->second >= giveUpCount) {
        _failures.erase(entry);
        return true;
    }
    return false;
}

// A non-escalating failure waits cooldownBase and leaves the streak untouched; escalation uses the
// streak before this failure, so n of 0 gives 15 s, 2 gives 60 s, and 4 or more gives 240 s.
void ClipQueue::noteDrainFailure(bool escalate) {
    if (!escalate) {
        _cooldownUntil = _now() + cooldownBase;
        return;
    }
    const int n = _consecutiveFailures;
    _consecutiveFailures = n + 1;
    const auto delay = std::clamp<std::chrono::seconds>(
        cooldownBase * (1 << std::min(std::max(n, 0), 4)), cooldownBase, cooldownCap);
    _cooldownUntil = _now() + delay;
}

// Ends any cooldown at once and resets the escalation to its first step.
void ClipQueue::noteDrainSuccess() {
    _consecutiveFailures = 0;
    _cooldownUntil.reset();
}

bool ClipQueue::inCooldown() const {
    return _cooldownUntil && _now() < *_cooldownUntil;
}

// Drops the name from both the tried list and the failure counts.
void ClipQueue::_forget(const QString &name) {
    if (_triedIndex.remove(name)) {
        _tried.removeOne(name);
    }
    _failures.removeIf([&](const auto &e) { return e.first == name; });
}

// True when some ordinary clip has not yet failed an attempt; the answer is cached for
// untriedCacheTime, but a missing directory returns false without caching.
bool ClipQueue::hasUntriedWork() {
    const Timestamp now = _now();
    if (_untriedCheckedAt && now - *_untriedCheckedAt < untriedCacheTime) {
        return _untriedResult;
    }
    const std::optional<QString> dir = _dir();
    if (!dir) {
        return false;
    }
    bool result = false;
    for (const QFileInfo &file : _listFiles(*dir)) {
        const QString name = file.fileName();
        if (!name.startsWith(beatPrefix) && !name.endsWith(partSuffix) &&
            !name.endsWith(deadSuffix) && !_triedIndex.contains(name)) {
            result = true;
            break;
        }
    }
    _untriedCheckedAt = now;
    _untriedResult = result;
    return result;
}

// Chosen once per queue from its clock in microseconds, so each queue instance has its own beat
// file that it keeps rewriting.
QString ClipQueue::beatName() {
    if (_beatName.isEmpty()) {
        _beatName = beatPrefix + QLatin1Char('.') + QString::number(_now().micros());
    }
    return _beatName;
}

// _lastBeat is set before the write is tried, so a failed open also waits beatRefresh before
// another attempt.
void ClipQueue::_beat(const QString &dir) {
    const Timestamp now = _now();
    if (_lastBeat && now - *_lastBeat < beatRefresh) {
        return;
    }
    _lastBeat = now;
    QFile file(dir + QLatin1Char('/') + beatName());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return;
    }
    // Only the time counts; it is set from the queue's clock, which judges it.
    file.setFileTime(now.toLocalDateTime(), QFileDevice::FileModificationTime);
}

void ClipQueue::beat() {
    if (const std::optional<QString> dir = _dir()) {
        _beat(*dir);
    }
}

// Removes the beat only if this queue wrote one, so a later drain starts with a fresh beat.
void ClipQueue::releaseBeat() {
    if (!_lastBeat) {
        return;
    }
    if (const std::optional<QString> dir = _dir()) {
        _lastBeat.reset();
        QFile::remove(*dir + QLatin1Char('/') + beatName());
    }
}

// Any beat under liveBeatAge counts, this queue's own included; the scan stops at the first live
// beat, so stale beats after it wait for a later pass.
bool ClipQueue::_drainLive(const QFileInfoList &files) {
    const Timestamp now = _now();
    for (const QFileInfo &file : files) {
        if (!file.fileName().startsWith(beatPrefix)) {
            continue;
        }
        const QDateTime modified = file.lastModified();
        if (!modified.isValid()) {
            continue;
        }
        const auto age = now - Timestamp::fromDateTime(modified);
        if (age < liveBeatAge) {
            return true;
        }
        if (age > staleBeatAge) {
            QFile::remove(file.absoluteFilePath());
        }
    }
    return false;
}

// Runs at most once per pause: 15 s while a drain is live, 60 s otherwise, and the pause is set
// before the work so an exception does not make it retry sooner.
void ClipQueue::enforceBound() {
    const Timestamp now = _now();
    if (_boundNotBefore && now < *_boundNotBefore) {
        return;
    }
    const std::optional<QString> dir = _dir();
    if (!dir || !QFileInfo(*dir).isDir()) {
        return;
    }
    try {
        const QFileInfoList files = _listFiles(*dir);
        if (_drainLive(files)) {
            _boundNotBefore = now + boundPauseWhileLive;
            return;
        }
        _boundNotBefore = now + boundPause;
        int count = 0;
        qint64 total = 0;
        QList<std::pair<QFileInfo, qint64>> candidates;
        for (const QFileInfo &file : files) {
            const QString name = file.fileName();
            if (name.startsWith(beatPrefix)) {
                continue;
            }
            if (name.endsWith(partSuffix)) {
                _reapIfStale(file);
                continue;
            }
            if (name.endsWith(deadSuffix)) {
                if (_olderThan(file, parkedLifetime)) {
                    QFile::remove(file.absoluteFilePath());
                }
                continue;
            }
            // Stats the file again because it may have been drained since the listing.
            const QFileInfo status(file.absoluteFilePath());
            if (!status.exists()) {
                continue;
            }
            const qint64 size = status.size();
            count += 1;
            total += size;
            if (_olderThan(status, evictionMinimumAge)) {
                candidates.append({status, size});
            }
        }
        std::sort(candidates.begin(), candidates.end(), [](const auto &a, const auto &b) {
            return a.first.absoluteFilePath() < b.first.absoluteFilePath();
        });
        for (const auto &[file, size] : std::as_const(candidates)) {
            // Example: with maxQueueFiles at 100 and 103 files, eviction stops after three
            // successful removals, even if the byte total is already within bounds.
            if (count <= maxQueueFiles && total <= maxQueueBytes) {
                break;
            }
            const QString path = file.absoluteFilePath();
            // A file that disappeared on its own still counts as removed; one that could not be
            // removed keeps its place in the totals.
            if (!QFile::remove(path) && QFileInfo::exists(path)) {
                continue;
            }
            count -= 1;
            total -= size;
        }
    } catch (const std::exception &) {
        // The next pass tries again.
    }
}

// Creates the directory if needed; nullptr when it has none, cannot be created, or cannot be
// watched.
std::unique_ptr<ClipQueueWatch> ClipQueue::watch() {
    const std::optional<QString> dir = _dir();
    if (!dir || !ensureDirectory(*dir)) {
        return nullptr;
    }
    auto watch = std::make_unique<ClipQueueWatch>(*dir);
    if (!watch->isWatching()) {
        return nullptr;
    }
    return watch;
}

} // namespace dovrel
