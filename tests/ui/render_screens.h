#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>
#include <QVariant>
#include <functional>

namespace dovrel::screens {

/// One picture: a QML item that fills a window of the given size.
struct Screen {
    QString name;
    QSize size;
    /// The item's QML. It sees `theme`, `holdingPairer` (a pairer that never finishes) and
    /// `fixture` (what the fixture function below made) as properties of the window.
    QByteArray qml;
    /// Makes the screen's data (fake controllers, models); objects it creates are
    /// children of owner, which lives as long as the picture is taken.
    std::function<QVariant(QObject *owner)> fixture = {};
};

/// A key made of the bytes 0 to 31: fixed, so that the QR code is the same every time.
inline const QString fixtureKey = QStringLiteral("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");

using ScreenGroup = QList<Screen> (*)();

/// Every registered group of screens.
inline QList<ScreenGroup> &screenGroups() {
    static QList<ScreenGroup> groups;
    return groups;
}

/// Each group of screens lives in its own file and registers itself with a static
/// `const ScreenGroupRegistration registration{&myScreens};`.
struct ScreenGroupRegistration {
    explicit ScreenGroupRegistration(ScreenGroup group) { screenGroups().append(group); }
};

} // namespace dovrel::screens
