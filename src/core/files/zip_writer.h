#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>

namespace dovrel {

/// Writes a zip archive into memory: each file stored, or deflated when that makes it
/// smaller. Enough for a folder sent as one file; archives stay far below the sizes that
/// would need the format's 64-bit extensions, and larger ones are refused.
class ZipWriter {
public:
    /// path: relative, with "/" between its parts; a folder's ends with "/".
    /// Throws ArgumentError past the format's plain limits (65,535 entries, 4 GiB).
    void addFile(const QString &path, QByteArrayView bytes, const QDateTime &modified);
    void addFolder(const QString &path, const QDateTime &modified);

    /// The bytes written so far, without the central directory.
    qint64 size() const { return _out.size(); }
    /// The archive, central directory included.
    [[nodiscard]] QByteArray finish();

private:
    void _add(const QString &path, QByteArrayView bytes, const QDateTime &modified, bool folder);

    QByteArray _out;
    QByteArray _directory;
    quint32 _entries = 0;
};

} // namespace dovrel
