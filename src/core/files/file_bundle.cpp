/*
 * Writes and reads the file-list layout. Writer appends each entry's header and bytes to one
 * growing buffer, with a two-byte count placeholder that take fills in. index walks the same
 * layout back, checks each length against what is left, and records where each file's bytes lie
 * instead of copying them. appendNumber and readNumber carry every number big-endian.
 */
#include "core/files/file_bundle.h"

#include "core/crypto/primitives.h"
#include "core/models/errors.h"

namespace dovrel::filebundle {

namespace {

// Writes the low `bytes` bytes of value, most significant first: value 0x0102 with bytes 2 gives
// 0x01 then 0x02.
void appendNumber(QByteArray &out, quint64 value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.append(char((value >> shift) & 0xFF));
    }
}

quint64 readNumber(QByteArrayView content, qsizetype &at, int bytes) {
    // Checked before reading, so a truncated list throws FormatError instead of reading past the
    // end; at moves only on success.
    if (content.size() - at < bytes) {
        throw FormatError(QStringLiteral("file list is shorter than its lengths say"));
    }
    quint64 value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | quint8(content.at(at + i));
    }
    at += bytes;
    return value;
}

} // namespace

Writer::Writer(qint64 expectedBytes) {
    _content.reserve(qsizetype(2 + expectedBytes));
    // Placeholder for the count, which is only known when take writes it.
    appendNumber(_content, 0, 2);
}

qint64 Writer::entryOverhead(const QString &name) {
    // Two bytes for the name's length, its UTF-8 bytes, one flag byte and eight for the size:
    // "a.txt" costs 16.
    return 2 + name.toUtf8().size() + 1 + 8;
}

void Writer::add(const QString &name, bool folder, QByteArrayView bytes) {
    _header(name, folder, bytes.size());
    _content.append(bytes);
    ++_count;
}

void Writer::addFrom(const QString &name, QIODevice &device, qint64 size) {
    _header(name, false, size);
    const qsizetype at = _content.size();
    // The region is sized first so the device reads straight into it; a short read drops that
    // region again.
    _content.resize(at + qsizetype(size));
    qint64 done = 0;
    while (done < size) {
        const qint64 got = device.read(_content.data() + at + done, size - done);
        if (got <= 0) {
            _content.truncate(at);
            throw Error(QStringLiteral("file ended before its size while it was read"));
        }
        done += got;
    }
    ++_count;
}

void Writer::_header(const QString &name, bool folder, qint64 size) {
    // Checked before anything is appended, so the count never passes maxEntries.
    if (_count >= maxEntries) {
        throw ArgumentError(QStringLiteral("at most %1 files go in one clip").arg(maxEntries));
    }
    const QByteArray utf8 = name.toUtf8();
    if (utf8.size() > maxNameBytes) {
        throw ArgumentError(QStringLiteral("file name is too long"));
    }
    appendNumber(_content, quint64(utf8.size()), 2);
    _content.append(utf8);
    _content.append(char(folder ? folderFlag : 0));
    appendNumber(_content, quint64(size), 8);
}

QByteArray Writer::take() {
    if (_count == 0) {
        throw ArgumentError(QStringLiteral("no file to send"));
    }
    // The count goes into the two bytes reserved by the constructor, high byte first.
    _content[0] = char((_count >> 8) & 0xFF);
    _content[1] = char(_count & 0xFF);
    QByteArray content = std::move(_content);
    // The writer is left empty with a zero count, so a second take throws ArgumentError.
    _content = QByteArray();
    _count = 0;
    return content;
}

QList<Entry> index(QByteArrayView content) {
    qsizetype at = 0;
    const quint64 count = readNumber(content, at, 2);
    if (count < 1 || count > quint64(maxEntries)) {
        throw FormatError(
            QStringLiteral("file list holds %1 files, not 1 to %2").arg(count).arg(maxEntries));
    }
    QList<Entry> entries;
    entries.reserve(qsizetype(count));
    for (quint64 i = 0; i < count; ++i) {
        Entry entry;
        const quint64 nameLength = readNumber(content, at, 2);
        if (quint64(content.size() - at) < nameLength) {
            throw FormatError(QStringLiteral("file list is shorter than its lengths say"));
        }
        entry.name = crypto::decodeUtf8Strict(content.sliced(at, qsizetype(nameLength)));
        at += qsizetype(nameLength);
        entry.folder = (readNumber(content, at, 1) & folderFlag) != 0;
        const quint64 size = readNumber(content, at, 8);
        if (quint64(content.size() - at) < size) {
            throw FormatError(QStringLiteral("file list is shorter than its lengths say"));
        }
        entry.size = qint64(size);
        // The offset is the position right after the size field, which bytesOf slices from.
        entry.offset = at;
        at += qsizetype(size);
        entries.append(std::move(entry));
    }
    if (at != content.size()) {
        throw FormatError(QStringLiteral("file list has bytes after its last file"));
    }
    return entries;
}

qint64 totalSize(const QList<Entry> &entries) {
    qint64 total = 0;
    for (const Entry &entry : entries) {
        total += entry.size;
    }
    return total;
}

} // namespace dovrel::filebundle
