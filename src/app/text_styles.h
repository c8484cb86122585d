#pragma once

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QtQmlIntegration/qqmlintegration.h>

namespace dovrel {

/// A font with the colour and line height it is drawn in. lineHeight is a multiple of
/// the font size; 0 keeps the font's own.
struct TextStyle {
    Q_GADGET
    QML_VALUE_TYPE(textStyle)
    Q_PROPERTY(QFont font MEMBER font)
    Q_PROPERTY(QColor color MEMBER color)
    Q_PROPERTY(double lineHeight MEMBER lineHeight)

public:
    QFont font;
    QColor color;
    double lineHeight = 0;
};

/// The four text styles all text of the program uses, in the three packaged families.
/// Sizes are logical pixels.
class Ct : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    using QObject::QObject;

    static inline const QString sansFamily = QStringLiteral("Instrument Sans");
    static inline const QString serifFamily = QStringLiteral("Newsreader");
    static inline const QString monoFamily = QStringLiteral("IBM Plex Mono");

    /// Registers the packaged fonts with the application; false when any is missing.
    /// Needs a QGuiApplication.
    static bool loadFonts();

    Q_INVOKABLE static dovrel::TextStyle body(const QColor &color, double size, double height = 1.4,
                                              int weight = 400);
    Q_INVOKABLE static dovrel::TextStyle title(double size,
                                               const QColor &color = QColor::fromRgba(0xFF1E1C15));
    Q_INVOKABLE static dovrel::TextStyle mono(const QColor &color, double size, int weight = 400);
    Q_INVOKABLE static dovrel::TextStyle sectionLabel();
};

} // namespace dovrel
