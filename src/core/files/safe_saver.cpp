#include "core/files/safe_saver.h"

#include "core/crypto/primitives.h"
#include "core/models/errors.h"

#include <QDir>
#include <QStandardPaths>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dovrel::safesaver {

namespace {

/// How far " (2)", " (3)", … go before a name counts as used up.
constexpr int maxNumber = 9999;

bool unsafe(char32_t c) {
    // Control characters, the two Unicode line breaks, and the separators of every
    // system a name may end up on.
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029 || c == u'/' ||
           c == u'\\';
}

/// The text cut to at most `bytes` UTF-8 bytes, never inside a character.
QString cutToBytes(const QString &text, qsizetype bytes) {
    QString out;
    qsizetype used = 0;
    for (const char32_t c : QStringView(text).toUcs4()) {
        const qsizetype size = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (used + size > bytes) {
            break;
        }
        used += size;
        out.append(QString::fromUcs4(&c, 1));
    }
    return out;
}

/// "name.ext" split before its last dot; a name without one has no extension.
std::pair<QString, QString> splitExtension(const QString &name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0) {
        return {name, QString()};
    }
    return {name.left(dot), name.mid(dot)};
}

QString numbered(const QString &name, int n) {
    if (n == 1) {
        return name;
    }
    const auto [stem, extension] = splitExtension(name);
    return QStringLiteral("%1 (%2)%3").arg(stem).arg(n).arg(extension);
}

bool taken(const QByteArray &path) {
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0 || errno != ENOENT;
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

/// Writes the bytes to a new file at `path`: created here, never through a link.
void writeNew(const QByteArray &path, QByteArrayView bytes) {
    const int fd =
        ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw Error(systemError(errno));
    }
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            const int error = wrote < 0 ? errno : ENOSPC;
            ::close(fd);
            ::unlink(path.constData());
            throw Error(systemError(error));
        }
        done += wrote;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(path.constData());
        throw Error(systemError(error));
    }
}

/// Moves the file to `target` unless something is there already: false then.
bool renameNew(const QByteArray &from, const QByteArray &target) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) ==
        0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        throw Error(systemError(errno));
    }
    // A file system without that rename: a hard link is never made over an existing name.
    if (::link(from.constData(), target.constData()) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw Error(systemError(errno));
    }
    ::unlink(from.constData());
    return true;
}

void makeFolder(const QString &folder) {
    const QByteArray path = QFile::encodeName(folder);
    struct stat st {};
    if (::lstat(path.constData(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            throw Error(QStringLiteral("%1 is not a folder").arg(folder));
        }
        return;
    }
    if (!QDir().mkpath(folder)) {
        throw Error(QStringLiteral("cannot make the folder %1").arg(folder));
    }
}

} // namespace

QString safeName(QStringView name) {
    QString out;
    out.reserve(name.size());
    for (const char32_t c : name.toUcs4()) {
        const char32_t kept = unsafe(c) ? char32_t(u'_') : c;
        out.append(QString::fromUcs4(&kept, 1));
    }
    // Nothing hidden: no leading dot (which also rules out "." and ".."), nor white space
    // that would hide one.
    qsizetype start = 0;
    while (start < out.size() && (out.at(start) == u'.' || out.at(start).isSpace())) {
        ++start;
    }
    out = out.mid(start).trimmed();
    if (out.toUtf8().size() > maxNameBytes) {
        auto [stem, extension] = splitExtension(out);
        if (extension.toUtf8().size() > maxNameBytes / 4) {
            extension.clear();
            stem = out;
        }
        out = cutToBytes(stem, maxNameBytes - extension.toUtf8().size()).trimmed() + extension;
    }
    if (out.isEmpty() || out.startsWith(u'.')) {
        out.prepend(QStringLiteral("file"));
    }
    return out;
}

QString downloadFolder() {
    return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation) +
           QStringLiteral("/Dovrel");
}

Saved save(QByteArrayView content, const QList<filebundle::Entry> &entries, const QString &folder) {
    makeFolder(folder);
    Saved saved;
    saved.folder = QDir(folder).absolutePath();
    for (const filebundle::Entry &entry : entries) {
        const QString name = safeName(entry.name);
        // Hidden and random, so that it is neither shown as a file nor guessed by
        // another program before it is renamed.
        const QByteArray temporary = QFile::encodeName(
            saved.folder + QStringLiteral("/.dovrel-") +
            QString::fromLatin1(crypto::randomBytes(9).toHex()) + QStringLiteral(".part"));
        try {
            writeNew(temporary, filebundle::bytesOf(content, entry));
        } catch (const Error &error) {
            throw Error(QStringLiteral("cannot save %1 in %2: %3")
                            .arg(name, saved.folder, error.message()));
        }
        for (int n = 1;; ++n) {
            if (n > maxNumber) {
                ::unlink(temporary.constData());
                throw Error(QStringLiteral("cannot save %1 in %2: too many files of that name")
                                .arg(name, saved.folder));
            }
            const QString path = saved.folder + u'/' + numbered(name, n);
            const QByteArray target = QFile::encodeName(path);
            if (taken(target)) {
                continue;
            }
            try {
                if (renameNew(temporary, target)) {
                    saved.paths.append(path);
                    break;
                }
            } catch (const Error &error) {
                ::unlink(temporary.constData());
                throw Error(QStringLiteral("cannot save %1 in %2: %3")
                                .arg(name, saved.folder, error.message()));
            }
        }
    }
    return saved;
}

} // namespace dovrel::safesaver
