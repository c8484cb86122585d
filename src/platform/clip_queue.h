#pragma once

#include "core/models/timestamp.h"

#include <QByteArray>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QFileSystemWatcher;

namespace dovrel {

/// One clip taken out of the queue: a text, or an encoded image with its MIME type.
struct ClipQueueItem {
    std::optional<QString> text;
    std::optional<QByteArray> bytes;
    std::optional<QString> mime;
    /// The file name it was taken from.
    QString name;

    static ClipQueueItem ofText(QString name, QString text);
    static ClipQueueItem ofImage(QString name, QByteArray bytes, QString mime);

    /// Bytes of an image, UTF-16 code units of a text.
    [[nodiscard]] qint64 size() const;
};

/// Signals every change in the queue directory except those of drain beat files, which
/// every drain writes and removes; reacting to those would make a drain start the next.
class ClipQueueWatch : public QObject {
    Q_OBJECT
public:
    explicit ClipQueueWatch(QString directory);
    ~ClipQueueWatch() override;
    [[nodiscard]] bool isWatching() const;

Q_SIGNALS:
    void changed();

private:
    void _check();
    [[nodiscard]] QStringList _snapshot() const;

    QString _directory;
    std::unique_ptr<QFileSystemWatcher> _watcher;
    QStringList _last;
};

/// A directory of clips shared while nothing could send them: one file per clip, a text
/// (UTF-8) or an image (by extension), written as NAME.part and renamed into place.
/// Batches are taken off the disk for a drainer, failed clips are written back, and
/// clips that keep failing are parked as NAME.dead.
///
/// The bookkeeping (names that failed, failure counts, cooldown, the beat file) belongs
/// to one process; other processes draining the same directory keep their own and meet
/// only through the files. The program uses one queue per process, shared(); tests make
/// their own over a temporary directory and a manual clock.
///
/// No operation throws: file errors are absorbed, and without a directory every
/// operation does nothing.
class ClipQueue {
public:
    struct Options {
        /// None: the build has no queue directory.
        std::optional<QString> directory;
        /// Null: the system clock.
        Clock clock;
    };

    /// Most bytes of live clip files enforceBound keeps.
    static constexpr qint64 maxQueueBytes = 209'715'200;
    static constexpr int maxQueueFiles = 200;
    static constexpr int maxBatchItems = 30;
    static constexpr int maxTriedNames = 5000;
    static constexpr int maxFailureEntries = 500;
    static constexpr int giveUpCount = 3;
    static inline const QString beatPrefix = QStringLiteral("drain.beat");

    explicit ClipQueue(Options options);
    ClipQueue(const ClipQueue &) = delete;
    ClipQueue &operator=(const ClipQueue &) = delete;

    /// The process's queue on the platform's directory, made on first use.
    static ClipQueue &shared();
    /// The platform's queue directory: $XDG_DATA_HOME/dovrel/queue on Linux; none on
    /// Windows.
    [[nodiscard]] static std::optional<QString> defaultDirectory();
    /// The MIME type of a queue file name's image extension, or none for a text.
    [[nodiscard]] static std::optional<QString> imageMimeForName(const QString &name);
    /// Makes the directory (and its parents) when it is missing; a new directory is
    /// private to the user, as the clips in it are.
    static bool ensureDirectory(const QString &path);
    /// Writes content to NAME.part in the directory and renames it to NAME, replacing
    /// a file of that name; a .part that cannot be renamed is removed. Runs on the
    /// calling thread.
    [[nodiscard]] static bool writeFile(const QString &directory, const QString &name,
                                        const QByteArray &content);

    [[nodiscard]] std::optional<QString> _dir() const { return _options.directory; }

    /// One batch, taken off the disk: at most 30 items, and no more once they add up to
    /// 24 MiB, except that the first item is never refused. Skips .part and .dead files,
    /// beat files and the names in skip.
    [[nodiscard]] QCoro::Task<QList<ClipQueueItem>> drain(QSet<QString> skip);
    /// Writes the item back under its name.
    QCoro::Task<> requeue(ClipQueueItem item);
    QCoro::Task<> requeueAll(QList<ClipQueueItem> items);
    /// Renames NAME to NAME.dead; true when that worked.
    bool parkFile(const std::optional<QString> &name);

    void noteAttemptFailed(const QString &name);
    /// Counts a failure against the name; true on the third, when the clip must be
    /// parked (and its count starts over).
    [[nodiscard]] bool noteItemFailure(const std::optional<QString> &name);
    /// Starts a cooldown: 15 s, or with escalate 15 s x 2^n (n failures in a row so
    /// far), at most 240 s.
    void noteDrainFailure(bool escalate = true);
    void noteDrainSuccess();
    [[nodiscard]] bool inCooldown() const;
    [[nodiscard]] std::optional<Timestamp> cooldownUntil() const { return _cooldownUntil; }
    /// Names whose last attempt failed, oldest first.
    [[nodiscard]] const QStringList &triedNames() const { return _tried; }

    /// True when a queued clip exists whose name has not failed; answers from its last
    /// result for 300 ms.
    [[nodiscard]] bool hasUntriedWork();
    /// Refreshes this process's beat file (at most once per 5 s).
    void beat();
    /// Removes this process's beat file.
    void releaseBeat();
    /// Clean-up and eviction: stale .part and empty files, parked files older than a
    /// day, beat files older than 5 minutes; then, while more than 200 files or 200 MiB
    /// of clips are queued, the lowest names among clips older than a minute. Does
    /// nothing while a drain runs anywhere, and runs at most once a minute.
    void enforceBound();
    /// The directory's change signal (created when missing), or null.
    [[nodiscard]] std::unique_ptr<ClipQueueWatch> watch();

    /// This process's beat file name, fixed at first use.
    [[nodiscard]] QString beatName();

private:
    friend class QueueDrainer;

    static constexpr qint64 _maxDrainBytes = 25'165'824;

    [[nodiscard]] Timestamp _now() const;
    [[nodiscard]] QFileInfoList _listFiles(const QString &dir) const;
    [[nodiscard]] QCoro::Task<std::optional<ClipQueueItem>> _drainFile(QFileInfo file,
                                                                       std::optional<QString> mime);
    void _reapIfStale(const QFileInfo &file);
    [[nodiscard]] bool _olderThan(const QFileInfo &file, std::chrono::microseconds age) const;
    void _beat(const QString &dir);
    [[nodiscard]] bool _drainLive(const QFileInfoList &files);
    void _forget(const QString &name);

    Options _options;
    QStringList _tried;
    QSet<QString> _triedIndex;
    QList<std::pair<QString, int>> _failures;
    int _consecutiveFailures = 0;
    std::optional<Timestamp> _cooldownUntil;
    std::optional<Timestamp> _untriedCheckedAt;
    bool _untriedResult = false;
    std::optional<Timestamp> _lastBeat;
    std::optional<Timestamp> _boundNotBefore;
    QString _beatName;
};

} // namespace dovrel
