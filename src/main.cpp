#include "app/clip_controller.h"
#include "app/pairing_model.h"
#include "app/root.h"
#include "app/text_styles.h"
#include "app/theme_controller.h"
#include "app/update_controller.h"
#include "core/state/preferences.h"
#include "dovrel/config.h"
#include "platform/desktop_tray.h"
#include "platform/secure_key_store.h"
#include "platform/system_clipboard.h"
#include "platform/ui_alive_beacon.h"

#include <QApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

int main(int argc, char *argv[]) {
    using namespace dovrel;
    // A QApplication rather than a QGuiApplication: the tray menu is a widget.
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Dovrel"));
    QApplication::setApplicationName(QStringLiteral("Dovrel"));
    QApplication::setApplicationDisplayName(QStringLiteral("Dovrel"));
    QApplication::setApplicationVersion(QString::fromLatin1(config::version));
    QApplication::setDesktopFileName(QStringLiteral("dovrel"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/dovrel/icon/dovrel.png")));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    if (!Ct::loadFonts()) {
        qDebug("Dovrel: the packaged fonts could not be loaded");
    }

    DesktopTray &tray = DesktopTray::instance();
    tray.init();

    // Tells a running `dovrel-cli daemon` that the application handles the clipboard.
    UiAliveBeacon aliveBeacon;
    aliveBeacon.start();

    auto preferences = std::make_shared<SettingsPreferences>();
    ThemeController theme(preferences);
    theme.load();

    // The one update controller of the program, on the same preferences as the rest.
    UpdateController::Dependencies updateDeps;
    updateDeps.preferences = preferences;
    UpdateController::setUpdaterDependencies(std::move(updateDeps));
    UpdateController &updater = UpdateController::updater();

    SecureKeyStore keyStore;
    QtSystemClipboard clipboard;
    Root root(keyStore, preferences, [&clipboard, preferences](QString deviceId) {
        ClipController::Dependencies deps;
        deps.clipboard = &clipboard;
        deps.preferences = preferences;
        return std::make_unique<ClipController>(std::move(deviceId), std::move(deps));
    });
    RootPairer pairer(root);

    QQmlApplicationEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.setInitialProperties({
        {QStringLiteral("themeController"), QVariant::fromValue(&theme)},
        {QStringLiteral("root"), QVariant::fromValue(&root)},
        {QStringLiteral("pairer"), QVariant::fromValue(static_cast<Pairer *>(&pairer))},
        {QStringLiteral("updater"), QVariant::fromValue(&updater)},
    });
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Dovrel/Main.qml")));
    auto *window = engine.rootObjects().isEmpty()
                       ? nullptr
                       : qobject_cast<QQuickWindow *>(engine.rootObjects().constFirst());
    if (!window) {
        return 1;
    }
    tray.attachWindow(window);
    // Reading the stored key starts once the window is up; the root shows progress
    // until it is done.
    root.bootstrap();
    // Looks for a newer release in the background; a failure only leaves no banner.
    updater.checkOnStartup();
    return QApplication::exec();
}
