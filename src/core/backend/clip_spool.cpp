#include "core/backend/clip_spool.h"

#include "core/models/errors.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#ifdef Q_OS_WIN
#include <QMutex>
#include <QTemporaryFile>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace dovrel {

namespace {

#ifdef Q_OS_WIN
/// One spooled ciphertext in a temporary file that is removed when the last clip holding
/// it is gone (Windows has no nameless files; a crash can leave one behind in the cache).
class SpoolFile final : public SpooledCiphertext {
public:
    SpoolFile(std::unique_ptr<QTemporaryFile> file, qsizetype size)
        : _file(std::move(file))
        , _size(size) {}

    QByteArray read() const override {
        // One file position: readers take turns.
        const QMutexLocker lock(&_mutex);
        QByteArray text;
        if (_file->seek(0)) {
            text = _file->read(_size);
        }
        if (text.size() != _size) {
            throw Error(QStringLiteral("a spooled ciphertext can no longer be read: %1")
                            .arg(_file->errorString()));
        }
        return text;
    }

    qsizetype size() const override { return _size; }

private:
    std::unique_ptr<QTemporaryFile> _file;
    qsizetype _size;
    mutable QMutex _mutex;
};

#else
/// One spooled ciphertext: an open descriptor of a file without a name. Reads use
/// pread(), so several threads may read it at once.
class SpoolFile final : public SpooledCiphertext {
public:
    SpoolFile(int fd, qsizetype size)
        : _fd(fd)
        , _size(size) {}
    ~SpoolFile() override { ::close(_fd); }
    SpoolFile(const SpoolFile &) = delete;
    SpoolFile &operator=(const SpoolFile &) = delete;

    QByteArray read() const override {
        QByteArray text(_size, Qt::Uninitialized);
        qsizetype done = 0;
        while (done < _size) {
            const ssize_t n = ::pread(_fd, text.data() + done, size_t(_size - done), off_t(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                throw Error(QStringLiteral("a spooled ciphertext can no longer be read: %1")
                                .arg(QString::fromLocal8Bit(std::strerror(n < 0 ? errno : EIO))));
            }
            done += n;
        }
        return text;
    }

    qsizetype size() const override { return _size; }

private:
    int _fd;
    qsizetype _size;
};

/// A readable and writable file in dir that no other process can open: O_TMPFILE where
/// the file system has it, else a file unlinked right after it is made. -1 on failure.
int openNameless(const QString &dir) {
    const QByteArray path = QFile::encodeName(dir);
#ifdef O_TMPFILE
    const int fd = ::open(path.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        return fd;
    }
#endif
    QByteArray name = path + "/sealed-XXXXXX";
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) {
        ::unlink(name.constData());
    }
    return named;
}

bool writeAll(int fd, const QByteArray &bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += n;
    }
    return true;
}

#endif

QString defaultDir() {
    QString base = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    if (base.isEmpty()) {
        base = QDir::tempPath();
    }
    return base + QStringLiteral("/sealed");
}

} // namespace

ClipSpool::ClipSpool(QString dir, qsizetype threshold)
    : _dir(dir.isEmpty() ? defaultDir() : std::move(dir))
    , _threshold(threshold) {}

RemoteClip ClipSpool::spool(RemoteClip clip) const {
    if (clip.spooled || clip.ciphertext.size() < _threshold) {
        return clip;
    }
#ifdef Q_OS_WIN
    auto file = std::make_unique<QTemporaryFile>(_dir + QStringLiteral("/sealed-XXXXXX"));
    if (!QDir().mkpath(_dir) || !file->open() ||
        file->write(clip.ciphertext) != clip.ciphertext.size() || !file->flush()) {
        qWarning().noquote() << QStringLiteral("ClipSpool: kept a clip in memory, cannot write "
                                               "to %1: %2")
                                    .arg(_dir, file->errorString());
        return clip;
    }
    clip.spooled = std::make_shared<const SpoolFile>(std::move(file), clip.ciphertext.size());
#else
    int fd = -1;
    if (QDir().mkpath(_dir)) {
        fd = openNameless(_dir);
    }
    if (fd < 0 || !writeAll(fd, clip.ciphertext)) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        // The path and the reason only: never anything of the clip.
        qWarning().noquote() << QStringLiteral("ClipSpool: kept a clip in memory, cannot write "
                                               "to %1: %2")
                                    .arg(_dir, QString::fromLocal8Bit(std::strerror(error)));
        return clip;
    }
    clip.spooled = std::make_shared<const SpoolFile>(fd, clip.ciphertext.size());
#endif
    clip.ciphertext = QByteArray();
    return clip;
}

} // namespace dovrel
