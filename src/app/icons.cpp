/*
 * Reads each icon's SVG from the resources once, caches it by name, and returns a copy with
 * "currentColor" replaced by the requested colour.
 */
#include "app/icons.h"

#include "app/dovrel_colors.h"

#include <QFile>
#include <QHash>

namespace dovrel {

QString Icons::svg(const QString &name, const QColor &color) const {
    static QHash<QString, QString> cache;
    auto it = cache.find(name);
    if (it == cache.end()) {
        QFile file(QStringLiteral(":/dovrel/icons/%1.svg").arg(name));
        QString text;
        if (file.open(QIODevice::ReadOnly)) {
            text = QString::fromUtf8(file.readAll());
        }
        // A name with no file is cached as empty text, so it is never read again.
        it = cache.insert(name, text);
    }
    QString text = *it;
    return text.replace(QStringLiteral("currentColor"),
                        QLatin1Char('#') + DovrelColors::hex(color));
}

} // namespace dovrel
