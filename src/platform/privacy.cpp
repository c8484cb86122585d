#include "platform/privacy.h"

#include <QMimeData>
#include <QStringList>

namespace dovrel {

namespace {

// Qt names a platform's own clipboard formats in several ways (plain on X11,
// wrapped in an application/x-qt-…;value="…" type on Windows and macOS), so a
// marker is recognised by its name wherever it stands in the format.
bool namesMarker(const QString &format, QLatin1StringView marker) {
    return format.contains(marker, Qt::CaseSensitive);
}

} // namespace

bool isConcealed(const QMimeData *data) {
    if (!data) {
        return false;
    }
    const QStringList formats = data->formats();
    for (const QString &format : formats) {
        if (namesMarker(format, QLatin1StringView("x-kde-passwordManagerHint"))) {
            if (data->data(format).trimmed() == "secret") {
                return true;
            }
        } else if (namesMarker(format,
                               QLatin1StringView("ExcludeClipboardContentFromMonitorProcessing")) ||
                   namesMarker(format, QLatin1StringView("org.nspasteboard.ConcealedType"))) {
            return true;
        } else if (namesMarker(format, QLatin1StringView("CanIncludeInClipboardHistory"))) {
            // A DWORD: 0 forbids history and cloud clipboard alike.
            const QByteArray value = data->data(format);
            if (value.size() >= 4 && value.left(4) == QByteArray(4, '\0')) {
                return true;
            }
        }
    }
    return false;
}

QMimeData *concealedText(const QString &text) {
    auto *data = new QMimeData;
    data->setText(text);
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    return data;
}

} // namespace dovrel
