#include "app/app_composition.h"
#include "dovrel/config.h"
#include "platform/clipboard_backend.h"

#include <QApplication>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

int main(int argc, char *argv[]) {
    using namespace dovrel;
    // Before the application: it may pick XWayland, where other programs' copies are seen.
    chooseDisplayPlatform();
    // A QApplication rather than a QGuiApplication: the tray menu is a widget.
    QApplication app(argc, argv);
    AppComposition::setUpApplication();
    AppComposition program({QUrl(QString::fromUtf8(config::defaultRelayUrl))});
    if (!program.loadInterface()) {
        return 1;
    }
    program.start();
    return QApplication::exec();
}
