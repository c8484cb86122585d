/*
 * Converts between the clipboard formats of file managers and lists of local paths. localFiles
 * reads GNOME's list first. It falls back to text/uri-list when GNOME's list is missing, lacks its
 * copy/cut line, or names something other than a local file. mimeDataFor writes both lists and a
 * plain-text copy of the paths.
 */
#include "platform/file_clipboard.h"

#include <QRegularExpression>
#include <QUrl>

namespace dovrel::fileclipboard {

namespace {

/// Local paths of every URL in the lines, or nothing when one is not a local file.
std::optional<QStringList> pathsOf(const QStringList &lines) {
    QStringList paths;
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        // text/uri-list allows comments.
        if (trimmed.isEmpty() || trimmed.startsWith(u'#')) {
            continue;
        }
        const QUrl url(trimmed, QUrl::StrictMode);
        if (!url.isValid() || !url.isLocalFile() || !url.host().isEmpty()) {
            return std::nullopt;
        }
        const QString path = url.toLocalFile();
        if (path.isEmpty()) {
            return std::nullopt;
        }
        paths.append(path);
    }
    // A list made only of comments or blank lines holds no files.
    if (paths.isEmpty()) {
        return std::nullopt;
    }
    return paths;
}

QStringList linesOf(const QByteArray &bytes) {
    // Splits on both LF and CRLF, so GNOME's LF lines and uri-list's CRLF lines both parse. The
    // empty line left after a trailing break is skipped by pathsOf.
    return QString::fromUtf8(bytes).split(QRegularExpression(QStringLiteral("\r?\n")));
}

} // namespace

std::optional<QStringList> localFiles(const QMimeData *data) {
    if (!data) {
        return std::nullopt;
    }
    // If the first line is neither "copy" nor "cut", or a path is rejected, the check falls
    // through to text/uri-list.
    if (data->hasFormat(gnomeFilesType)) {
        QStringList lines = linesOf(data->data(gnomeFilesType));
        // The first line says "copy" or "cut"; either way the files are sent as a copy.
        if (!lines.isEmpty() &&
            (lines.front() == QLatin1String("copy") || lines.front() == QLatin1String("cut"))) {
            lines.removeFirst();
            if (std::optional<QStringList> paths = pathsOf(lines)) {
                return paths;
            }
        }
    }
    if (data->hasFormat(uriListType)) {
        return pathsOf(linesOf(data->data(uriListType)));
    }
    return std::nullopt;
}

std::unique_ptr<QMimeData> mimeDataFor(const QStringList &paths) {
    auto data = std::make_unique<QMimeData>();
    QByteArray uris;
    QByteArray gnome = "copy";
    for (const QString &path : paths) {
        const QByteArray url = QUrl::fromLocalFile(path).toEncoded();
        // uri-list lines end in CRLF; GNOME's list puts each URL on its own LF line after "copy".
        uris += url + "\r\n";
        gnome += "\n" + url;
    }
    data->setData(uriListType, uris);
    data->setData(gnomeFilesType, gnome);
    data->setText(paths.join(u'\n'));
    return data;
}

} // namespace dovrel::fileclipboard
