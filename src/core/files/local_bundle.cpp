/*
 * Builds one file-list content from paths on this disk while keeping it under maxBytes.
 * readLocalFiles first adds up the sizes of the plain files to refuse an obvious excess and
 * reserve the buffer. It then adds each path in turn: files are read straight into the Writer, and
 * folders are walked by zipFolder into a ZipWriter archive named NAME.zip. Every step compares the
 * size so far plus what it is about to add against maxBytes and throws BundleTooLarge with that
 * total.
 */
#include "core/files/local_bundle.h"

#include "core/files/zip_writer.h"
#include "core/models/clip_records.h"
#include "core/state/sync_kinds.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

namespace dovrel {

namespace {

QString tooLargeMessage(qint64, qint64 maxBytes) {
    return synckinds::heldFilesNote(maxBytes);
}

QByteArray readWhole(const QString &path, qint64 budget, qint64 sizeSoFar, qint64 maxBytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    // The measured size is refused up front, before anything is read.
    if (file.size() > budget) {
        throw BundleTooLarge(tooLargeMessage(sizeSoFar + file.size(), maxBytes),
                             sizeSoFar + file.size());
    }
    // Read up to one byte past the budget: a file that grew since it was measured is
    // still caught.
    QByteArray bytes = file.read(budget + 1);
    if (bytes.size() > budget) {
        throw BundleTooLarge(tooLargeMessage(sizeSoFar + bytes.size(), maxBytes),
                             sizeSoFar + bytes.size());
    }
    if (file.error() != QFileDevice::NoError) {
        throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    return bytes;
}

/// Adds what the folder holds, below prefix, to the archive; links and special files go
/// to skipped instead.
void zipFolder(ZipWriter &zip, const QString &folder, const QString &prefix, qint64 sizeSoFar,
               qint64 maxBytes, QStringList &skipped) {
    const QDir dir(folder);
    const QFileInfoList children = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &child : children) {
        // Names inside the archive are relative to the picked folder: prefix is empty at the top
        // and grows by "child/" per level.
        const QString path = prefix + child.fileName();
        if (child.isSymLink()) {
            skipped.append(QStringLiteral("Left out %1: it is a link.").arg(child.filePath()));
        } else if (child.isDir()) {
            zip.addFolder(path, child.lastModified());
            zipFolder(zip, child.filePath(), path + u'/', sizeSoFar, maxBytes, skipped);
        } else if (child.isFile()) {
            // What is left for this file's bytes: with maxBytes 100, sizeSoFar 30 and an archive
            // of 50, the budget is 20, and a 25-byte file throws BundleTooLarge reporting 105.
            const qint64 budget = maxBytes - sizeSoFar - zip.size();
            zip.addFile(path, readWhole(child.filePath(), budget, sizeSoFar + zip.size(), maxBytes),
                        child.lastModified());
        } else {
            skipped.append(
                QStringLiteral("Left out %1: it is not a regular file.").arg(child.filePath()));
        }
        // Checked after every child, so a folder entry or a nested folder that pushed the archive
        // past the limit stops the walk here.
        if (sizeSoFar + zip.size() > maxBytes) {
            throw BundleTooLarge(tooLargeMessage(sizeSoFar + zip.size(), maxBytes),
                                 sizeSoFar + zip.size());
        }
    }
}

} // namespace

LocalBundle readLocalFiles(const QStringList &paths, qint64 maxBytes) {
    LocalBundle bundle;
    if (paths.isEmpty()) {
        throw ArgumentError(QStringLiteral("no file to send"));
    }
    // Sizes first, so that the content is reserved once and a set of files far over the
    // limit is refused before anything is read.
    qint64 expected = 2;
    // Only plain files count here; a folder's archive size is known once it is built and is
    // checked then.
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.exists()) {
            throw Error(QStringLiteral("%1: no such file or folder").arg(path));
        }
        if (info.isFile()) {
            expected += filebundle::Writer::entryOverhead(info.fileName()) + info.size();
        }
    }
    if (expected > maxBytes) {
        throw BundleTooLarge(tooLargeMessage(expected, maxBytes), expected);
    }

    filebundle::Writer writer(expected);
    for (const QString &path : paths) {
        const QFileInfo info(path);
        // The path as given names the entry, not the file a link points to.
        const QString name = QFileInfo(QDir::cleanPath(path)).fileName();
        if (info.isDir()) {
            ZipWriter zip;
            const qint64 overhead =
                filebundle::Writer::entryOverhead(name + QStringLiteral(".zip"));
            // The archive is budgeted against what the writer already holds plus this entry's
            // header.
            zipFolder(zip, info.absoluteFilePath(), QString(), writer.size() + overhead, maxBytes,
                      bundle.skipped);
            const QByteArray archive = zip.finish();
            if (writer.size() + overhead + archive.size() > maxBytes) {
                const qint64 total = writer.size() + overhead + archive.size();
                throw BundleTooLarge(tooLargeMessage(total, maxBytes), total);
            }
            writer.add(name + QStringLiteral(".zip"), true, archive);
        } else if (info.isFile()) {
            QFile file(info.absoluteFilePath());
            if (!file.open(QIODevice::ReadOnly)) {
                throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
            }
            const qint64 total =
                writer.size() + filebundle::Writer::entryOverhead(name) + file.size();
            if (total > maxBytes) {
                throw BundleTooLarge(tooLargeMessage(total, maxBytes), total);
            }
            try {
                writer.addFrom(name, file, file.size());
            } catch (const Error &error) {
                throw Error(QStringLiteral("cannot read %1: %2").arg(path, error.message()));
            }
        } else {
            bundle.skipped.append(
                QStringLiteral("Left out %1: it is not a regular file.").arg(path));
        }
    }
    // Reached only when every path was skipped as a special file; the message lists the skipped
    // sentences.
    if (writer.count() == 0) {
        throw Error(QStringLiteral("Nothing to send: %1").arg(bundle.skipped.join(u' ')));
    }
    bundle.content = writer.take();
    // Indexed from the finished content, so the entries carry offsets into the very buffer
    // returned with them.
    bundle.entries = filebundle::index(bundle.content);
    return bundle;
}

} // namespace dovrel
