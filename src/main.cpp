#include "app/app_composition.h"
#include "dovrel/config.h"
#include "platform/clipboard_backend.h"
#include "platform/desktop_tray.h"
#include "platform/single_instance.h"

#include <QApplication>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

int main(int argc, char *argv[]) {
    using namespace dovrel;
    // Before the application: it may pick XWayland, where other programs' copies are seen.
    chooseDisplayPlatform();
    // A QApplication rather than a QGuiApplication: the tray menu is a widget.
    QApplication app(argc, argv);
    // Started at login by the autostart entry: the window stays in the tray.
    const bool hidden = app.arguments().contains(QStringLiteral("--hidden"));
    // One program per user: a later start brings the running window to the front (one
    // started at login leaves it where it is) and ends.
    SingleInstance instance;
    if (!instance.claim()) {
        if (hidden || instance.activateRunning()) {
            return 0;
        }
        qWarning("Dovrel is already running but did not answer.");
        return 1;
    }
    AppComposition::setUpApplication();
    AppComposition program({QUrl(QString::fromUtf8(config::defaultRelayUrl)), hidden});
    QObject::connect(&instance, &SingleInstance::activationRequested, &app,
                     [&program] { program.tray().showWindow(); });
    if (!program.loadInterface()) {
        return 1;
    }
    program.start();
    return QApplication::exec();
}
