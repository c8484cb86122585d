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

/// Each group of screens lives in its own file and is listed in screenGroups().
QList<Screen> pairingScreens();

using ScreenGroup = QList<Screen> (*)();
/// Every group, in the order the pictures are made.
inline QList<ScreenGroup> screenGroups() {
    return {&pairingScreens};
}

} // namespace dovrel::screens
