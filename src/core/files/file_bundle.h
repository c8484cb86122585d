#pragma once

// The content of a clip of kind "file": one or more files, each with its name and bytes.
//
// Layout (all numbers big-endian, names in UTF-8):
//
//   bytes  what
//   2      count c, 1 to 1000
//   then c entries:
//   2+n    name: its length n, then its bytes (one path component, as the sender named it)
//   1      flags: bit 0 = a folder sent as a zip archive of its contents; other bits zero
//   8      size s
//   s      the file's bytes
//
// The web client reads and writes the same layout.

#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>
#include <QList>
#include <QString>

namespace dovrel::filebundle {

inline constexpr qsizetype maxEntries = 1000;
inline constexpr quint8 folderFlag = 0x01;
/// Longest name read, in UTF-8 bytes: the field's own bound. Names are made safe (and
/// shorter) before anything is saved under them.
inline constexpr qsizetype maxNameBytes = 0xFFFF;

/// One file of a bundle. Its bytes are not copied: they lie in the content at offset.
struct Entry {
    QString name;
    bool folder = false;
    qint64 size = 0;
    qint64 offset = 0;

    friend bool operator==(const Entry &, const Entry &) = default;
};

/// Lays out a bundle in one buffer, entry by entry, so that each file's bytes are copied
/// once, straight into their place.
class Writer {
public:
    /// expectedBytes: what the whole content will take, when known, to reserve it once.
    explicit Writer(qint64 expectedBytes = 0);

    /// Throws ArgumentError past maxEntries or for a name longer than its field.
    void add(const QString &name, bool folder, QByteArrayView bytes);
    /// Adds a file of `size` bytes read from the device straight into its place. Throws
    /// Error when the device gives fewer bytes than that.
    void addFrom(const QString &name, QIODevice &device, qint64 size);
    /// The bytes each entry adds besides its file's bytes.
    [[nodiscard]] static qint64 entryOverhead(const QString &name);

    qsizetype count() const { return _count; }
    qint64 size() const { return _content.size(); }
    /// The content. Throws ArgumentError when nothing was added.
    [[nodiscard]] QByteArray take();

private:
    void _header(const QString &name, bool folder, qint64 size);

    QByteArray _content;
    qsizetype _count = 0;
};

/// The entries of a bundle, checked: the count within 1 to maxEntries, every length
/// within the content, every name UTF-8, nothing after the last entry. Throws
/// FormatError otherwise.
[[nodiscard]] QList<Entry> index(QByteArrayView content);

/// The entry's bytes within the content it was indexed from.
[[nodiscard]] inline QByteArrayView bytesOf(QByteArrayView content, const Entry &entry) {
    return content.sliced(qsizetype(entry.offset), qsizetype(entry.size));
}

/// The files' bytes in all, without names and lengths.
[[nodiscard]] qint64 totalSize(const QList<Entry> &entries);

} // namespace dovrel::filebundle
