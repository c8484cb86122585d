#include "app/app_composition.h"

#include "app/clip_controller.h"
#include "app/device_name_setting.h"
#include "app/pairing_model.h"
#include "app/root.h"
#include "app/start_at_login.h"
#include "app/sync_kinds_setting.h"
#include "app/sync_mode_setting.h"
#include "app/text_styles.h"
#include "app/theme_controller.h"
#include "app/update_controller.h"
#include "core/models/errors.h"
#include "core/state/preferences.h"
#include "core/sync/clip_progress.h"
#include "dovrel/config.h"
#include "platform/autostart_entry.h"
#include "platform/clip_queue.h"
#include "platform/clipboard_backend.h"
#include "platform/core_dumps.h"
#include "platform/desktop_tray.h"
#include "platform/device_name.h"
#include "platform/secure_key_store.h"
#include "platform/share_channel.h"
#include "platform/system_clipboard.h"
#include "platform/ui_alive_beacon.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <malloc.h>

namespace dovrel {

void AppComposition::setUpApplication() {
    // Clips of a megabyte and more come and go all day. With a fixed threshold every
    // block from 256 KiB up is mapped on its own and given back when freed; the default
    // threshold rises after such frees and leaves them in a heap that does not shrink.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    QCoreApplication::setOrganizationName(QStringLiteral("Dovrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Dovrel"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(config::version));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Dovrel"));
    QGuiApplication::setDesktopFileName(QStringLiteral("dovrel"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/dovrel/icon/dovrel.png")));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    if (!Ct::loadFonts()) {
        qDebug("Dovrel: the packaged fonts could not be loaded");
    }
}

AppComposition::AppComposition(Options options)
    : _options(std::move(options)) {
    if (!_options.relayEndpoint.isValid() || _options.relayEndpoint.isEmpty()) {
        throw ArgumentError(QStringLiteral("The program needs a relay endpoint"));
    }
    if (!_options.folderOpener) {
        throw ArgumentError(QStringLiteral("The program needs a way to open folders"));
    }
    // Before the key store is read: from then on this process holds the group key.
    if (!disableCoreDumps()) {
        qDebug("Dovrel: core dumps could not be disabled");
    }
    _tray = &DesktopTray::instance();
    _tray->init();
    _queue = &ClipQueue::shared();

    // Tells a running `dovrel-cli daemon` that the application handles the clipboard.
    _beacon = std::make_unique<UiAliveBeacon>();

    auto preferences = std::make_shared<SettingsPreferences>();
    const QString preferencesFile = preferences->fileName();
    _preferences = std::move(preferences);
    _theme = std::make_unique<ThemeController>(_preferences);
    _theme->load();

    // The program's one update controller: this build's platform, updater and version,
    // on the same preferences and relay as the rest of the program.
    UpdateController::Dependencies updates = UpdateController::Dependencies::standard();
    updates.preferences = _preferences;
    updates.relayEndpoint = _options.relayEndpoint;
    _network = std::make_unique<QNetworkAccessManager>();
    updates.network = _network.get();
    if (!UpdateController::setUpdaterDependencies(std::move(updates))) {
        throw Error(QStringLiteral("The program's update controller was already made"));
    }
    _updater = &UpdateController::updater();

    _keyStore = std::make_unique<SecureKeyStore>();
    ChosenClipboard clipboard = makeSystemClipboard();
    _clipboard = std::move(clipboard.clipboard);
    // No native side answers on the desktop; the channel is still the one every
    // controller of this program listens on.
    _shareChannel = std::make_unique<MethodChannel>(ShareChannel::channelName());
    _root = std::make_unique<Root>(*_keyStore, _preferences, [this](QString deviceId) {
        return _makeController(std::move(deviceId));
    });
    _root->setCopiesSeenOnlyInFront(!clipboard.seesCopiesInBackground);
    _pairer = std::make_unique<RootPairer>(*_root);

    _deviceName = std::make_unique<DeviceNameSetting>(_preferences);
    // One mode for the window, the tray and the engine; the CLI may change it meanwhile.
    _syncMode = std::make_unique<SyncModeSetting>(_preferences, preferencesFile);
    _progress = std::make_unique<ClipProgress>();
    // While a large clip is on its way the tooltip tells how far it has come; otherwise
    // how this device syncs.
    const auto showSyncMode = [tray = _tray, mode = _syncMode.get(), progress = _progress.get()] {
        tray->setSyncEntry(mode->pauseEntry());
        tray->setToolTip(progress->active() ? progress->toolTip() : mode->toolTip());
    };
    showSyncMode();
    QObject::connect(_syncMode.get(), &SyncModeSetting::changed, _tray, showSyncMode);
    QObject::connect(_progress.get(), &ClipProgress::changed, _tray, showSyncMode);
    QObject::connect(_tray, &DesktopTray::syncEntryChosen, _syncMode.get(),
                     &SyncModeSetting::togglePause);
    _syncKinds = std::make_unique<SyncKindsSetting>(_preferences);
    _startAtLogin = std::make_unique<StartAtLogin>(
        AutostartEntry(AutostartEntry::defaultPath(), QCoreApplication::applicationFilePath()),
        _preferences);
    QObject::connect(_root.get(), &Root::stateChanged, _startAtLogin.get(),
                     [this, previous = _root->state()]() mutable {
                         const Root::State now = _root->state();
                         if (previous == Root::State::Unpaired && now == Root::State::Paired) {
                             // Just paired: from now on this device has something to sync.
                             _startAtLogin->enableAfterPairing();
                         } else if (previous == Root::State::Booting &&
                                    now == Root::State::Unpaired && _options.startHidden) {
                             // Nothing syncs before pairing; hidden, the program would only
                             // wait unseen for a key.
                             _tray->showWindow();
                         }
                         previous = now;
                     });
}

AppComposition::~AppComposition() {
    // The interface goes first: its bindings read the objects below.
    _engine.reset();
    _root.reset();
    _progress.reset();
}

std::unique_ptr<ClipController> AppComposition::_makeController(QString deviceId) {
    ClipController::Dependencies deps;
    deps.clipboard = _clipboard.get();
    deps.preferences = _preferences;
    deps.relayUrl = _options.relayEndpoint;
    deps.storeFactory = [url = _options.relayEndpoint](QString room) {
        return WebSocketClipStore::connectTo(url, std::move(room));
    };
    deps.clock = Timestamp::now;
    deps.deviceName = [preferences = _preferences] { return resolveDeviceName(preferences); };
    deps.shareChannel = _shareChannel.get();
    deps.queue = _queue;
    deps.progress = _progress.get();
    deps.folderOpener = _options.folderOpener;
    return std::make_unique<ClipController>(std::move(deviceId), std::move(deps));
}

QQuickWindow *AppComposition::loadInterface() {
    if (_window) {
        return _window;
    }
    _engine = std::make_unique<QQmlApplicationEngine>();
    _engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    _engine->setInitialProperties({
        {QStringLiteral("themeController"), QVariant::fromValue(_theme.get())},
        {QStringLiteral("root"), QVariant::fromValue(_root.get())},
        {QStringLiteral("pairer"), QVariant::fromValue(static_cast<Pairer *>(_pairer.get()))},
        {QStringLiteral("updater"), QVariant::fromValue(_updater)},
        {QStringLiteral("startAtLogin"), QVariant::fromValue(_startAtLogin.get())},
        {QStringLiteral("deviceName"), QVariant::fromValue(_deviceName.get())},
        {QStringLiteral("syncMode"), QVariant::fromValue(_syncMode.get())},
        {QStringLiteral("syncKinds"), QVariant::fromValue(_syncKinds.get())},
    });
    _engine->load(QUrl(QStringLiteral("qrc:/qt/qml/Dovrel/Main.qml")));
    const QList<QObject *> roots = _engine->rootObjects();
    _window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.constFirst());
    if (_window) {
        _tray->attachWindow(_window, _options.startHidden ? DesktopTray::WindowStart::Hidden
                                                          : DesktopTray::WindowStart::Shown);
    }
    return _window;
}

void AppComposition::start() {
    _beacon->start();
    // Reading the stored key starts once the window is up; the root shows progress
    // until it is done.
    _root->bootstrap();
    // Looks for a newer release in the background; a failure only leaves no banner.
    _updater->checkOnStartup();
}

} // namespace dovrel
