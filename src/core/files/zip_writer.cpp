/*
 * Builds a zip archive entirely in memory. addFile and addFolder both go through _add, which
 * appends each entry's local header and data to _out and its central-directory record to
 * _directory. finish then appends _directory and the end record to _out and resets all three
 * members, so the writer can start another archive. Each entry's two headers carry the same name,
 * method, CRC and sizes, and offsets and sizes are checked against 32 bits before they are
 * written.
 */
#include "core/files/zip_writer.h"

#include "core/models/errors.h"

#include <limits>
#include <zlib.h>

namespace dovrel {

namespace {

constexpr quint16 versionNeeded = 20;
/// Made by a Unix system, so that readers take the permissions from the outer attributes.
constexpr quint16 versionMadeBy = (3 << 8) | 20;
/// Names are UTF-8.
constexpr quint16 utf8Names = 0x0800;
constexpr quint16 stored = 0;
constexpr quint16 deflated = 8;
/// rw-r--r-- for files and rwxr-xr-x for folders: nothing in the archive is executable,
/// whatever it was on the sender's disk.
constexpr quint32 fileAttributes = quint32(0100644) << 16;
constexpr quint32 folderAttributes = (quint32(040755) << 16) | 0x10;

// Little-endian, as zip fields are; only the low 16 bits of value are written.
void put16(QByteArray &out, quint32 value) {
    out.append(char(value & 0xFF));
    out.append(char((value >> 8) & 0xFF));
}

void put32(QByteArray &out, quint32 value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

/// MS-DOS time and date, as zip keeps them: two-second steps, years 1980 to 2107.
std::pair<quint16, quint16> dosTime(const QDateTime &when) {
    // An invalid time falls back to now. Seconds are halved, so 14:30:47 becomes (14 << 11) | (30
    // << 5) | 23 and reads back as 14:30:46.
    const QDateTime local = when.isValid() ? when.toLocalTime() : QDateTime::currentDateTime();
    const QDate date = local.date();
    const QTime time = local.time();
    // Anything older gets the earliest date the format holds: midnight, month 1, day 1 of 1980.
    if (date.year() < 1980) {
        return {0, quint16((0 << 9) | (1 << 5) | 1)};
    }
    // The year has seven bits, so later years are clamped to 2107, which is stored as 127.
    const int year = std::min(date.year(), 2107) - 1980;
    return {quint16((time.hour() << 11) | (time.minute() << 5) | (time.second() / 2)),
            quint16((year << 9) | (date.month() << 5) | date.day())};
}

/// The bytes deflated (raw, without zlib's header), or empty when that does not make them
/// smaller.
QByteArray deflate(QByteArrayView bytes) {
    if (bytes.isEmpty()) {
        return QByteArray();
    }
    z_stream stream{};
    // Negative window bits ask zlib for raw deflate, which is what zip entries hold.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        throw Error(QStringLiteral("cannot start compressing"));
    }
    // deflateBound sizes the buffer so that one Z_FINISH call can hold the whole output.
    QByteArray out(qsizetype(deflateBound(&stream, uLong(bytes.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    stream.avail_in = uInt(bytes.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    const int result = ::deflate(&stream, Z_FINISH);
    const qsizetype written = qsizetype(stream.total_out);
    deflateEnd(&stream);
    // Output no smaller than the input is dropped, and the caller then stores the bytes as they
    // are.
    if (result != Z_STREAM_END || written >= bytes.size()) {
        return QByteArray();
    }
    out.truncate(written);
    return out;
}

} // namespace

void ZipWriter::addFile(const QString &path, QByteArrayView bytes, const QDateTime &modified) {
    _add(path, bytes, modified, false);
}

void ZipWriter::addFolder(const QString &path, const QDateTime &modified) {
    // The trailing slash is what marks the entry as a folder to readers.
    _add(path.endsWith(u'/') ? path : path + u'/', QByteArrayView(), modified, true);
}

void ZipWriter::_add(const QString &path, QByteArrayView bytes, const QDateTime &modified,
                     bool folder) {
    const QByteArray name = path.toUtf8();
    // Checked before anything is written, so a refused entry leaves the archive unchanged; the
    // count stays at most 65,535 to fit the end record's 16-bit fields.
    if (_entries >= 0xFFFF || name.size() > 0xFFFF) {
        throw ArgumentError(QStringLiteral("folder holds too many files to send"));
    }
    const QByteArray packed = folder ? QByteArray() : deflate(bytes);
    const quint16 method = packed.isEmpty() ? stored : deflated;
    const QByteArrayView data = packed.isEmpty() ? bytes : QByteArrayView(packed);
    constexpr qint64 most = std::numeric_limits<quint32>::max();
    // 30 is the fixed local header size; this keeps the offsets of this and later entries within
    // 32 bits.
    if (bytes.size() >= most || _out.size() + data.size() + 30 + name.size() >= most) {
        throw ArgumentError(QStringLiteral("folder is too large to send"));
    }
    // The CRC is of the uncompressed bytes, whichever method is used.
    const quint32 crc = quint32(crc32(
        crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(bytes.data()), uInt(bytes.size())));
    const auto [time, date] = dosTime(modified);
    // Taken before the header is written, because the central record points back to it.
    const quint32 offset = quint32(_out.size());

    put32(_out, 0x04034b50);
    put16(_out, versionNeeded);
    put16(_out, utf8Names);
    put16(_out, method);
    put16(_out, time);
    put16(_out, date);
    put32(_out, crc);
    // Compressed size first, then uncompressed; for a stored entry the two are equal.
    put32(_out, quint32(data.size()));
    put32(_out, quint32(bytes.size()));
    put16(_out, quint32(name.size()));
    put16(_out, 0);
    _out.append(name);
    _out.append(data);

    put32(_directory, 0x02014b50);
    put16(_directory, versionMadeBy);
    put16(_directory, versionNeeded);
    put16(_directory, utf8Names);
    put16(_directory, method);
    put16(_directory, time);
    put16(_directory, date);
    put32(_directory, crc);
    put32(_directory, quint32(data.size()));
    put32(_directory, quint32(bytes.size()));
    put16(_directory, quint32(name.size()));
    put16(_directory, 0); // extra field
    put16(_directory, 0); // comment
    put16(_directory, 0); // disk
    put16(_directory, 0); // internal attributes
    put32(_directory, folder ? folderAttributes : fileAttributes);
    put32(_directory, offset);
    _directory.append(name);
    ++_entries;
}

QByteArray ZipWriter::finish() {
    const quint32 directoryOffset = quint32(_out.size());
    // 22 is the size of the end record without a comment.
    if (qint64(_out.size()) + _directory.size() + 22 >= std::numeric_limits<quint32>::max()) {
        throw ArgumentError(QStringLiteral("folder is too large to send"));
    }
    _out.append(_directory);
    put32(_out, 0x06054b50);
    put16(_out, 0);
    put16(_out, 0);
    // Entries on this disk and in total are the same number, since the archive is one piece.
    put16(_out, _entries);
    put16(_out, _entries);
    put32(_out, quint32(_directory.size()));
    put32(_out, directoryOffset);
    put16(_out, 0);
    // After the move, _out is reset explicitly so that the writer starts empty for another
    // archive.
    QByteArray archive = std::move(_out);
    _out = QByteArray();
    _directory = QByteArray();
    _entries = 0;
    return archive;
}

} // namespace dovrel
