#pragma once

#include "platform/folder_opener.h"

#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>
#include <memory>

class QQmlApplicationEngine;
class QQuickWindow;

namespace dovrel {

class ClipController;
class ClipProgress;
class ClipQueue;
class DesktopTray;
class DeviceNameSetting;
class MethodChannel;
class Preferences;
class Root;
class RootPairer;
class SecureKeyStore;
class StartAtLogin;
class SyncModeSetting;
class SyncKindsSetting;
class SystemClipboard;
class ThemeController;
class UiAliveBeacon;
class UpdateController;

/// The object graph of the running program, made in one place: the preferences, the
/// key store, the clipboard, the root with the clip controllers it starts, the update
/// controller, the tray and the beacon that tells a daemon the application is alive.
/// The program's entry makes one and so do the end-to-end tests, so what they test is
/// what runs. Every dependency is given here; nothing is filled in behind its back.
///
/// Needs a QApplication (the tray's menu is a widget). One per process: the update
/// controller and the tray are program-wide.
class AppComposition {
public:
    struct Options {
        /// The relay the program talks to, and next to which its releases are served.
        QUrl relayEndpoint;
        /// Started at login (--hidden): the window stays in the tray.
        bool startHidden = false;
        /// What "Open folder" on a card of saved files uses: the desktop's file manager.
        std::shared_ptr<FolderOpener> folderOpener = std::make_shared<DesktopFolderOpener>();
    };

    /// Names the program (where its settings live, what the desktop calls it), its
    /// locale, style and fonts. Call once the QApplication exists, before making the
    /// composition.
    static void setUpApplication();

    /// Makes every object and prepares the tray and the theme. Throws when the
    /// program-wide objects were already made by someone else.
    explicit AppComposition(Options options);
    ~AppComposition();

    AppComposition(const AppComposition &) = delete;
    AppComposition &operator=(const AppComposition &) = delete;

    /// Loads the interface and hands its window to the tray. Gives null when the
    /// interface could not be loaded.
    QQuickWindow *loadInterface();
    /// Starts what runs without waiting: the alive beacon, reading the stored key and
    /// the start-up update check.
    void start();

    [[nodiscard]] const QUrl &relayEndpoint() const { return _options.relayEndpoint; }
    [[nodiscard]] std::shared_ptr<Preferences> preferences() const { return _preferences; }
    [[nodiscard]] SecureKeyStore &keyStore() const { return *_keyStore; }
    [[nodiscard]] SystemClipboard &clipboard() const { return *_clipboard; }
    [[nodiscard]] ThemeController &theme() const { return *_theme; }
    [[nodiscard]] Root &root() const { return *_root; }
    [[nodiscard]] UpdateController &updater() const { return *_updater; }
    [[nodiscard]] DesktopTray &tray() const { return *_tray; }
    [[nodiscard]] ClipQueue &queue() const { return *_queue; }
    [[nodiscard]] StartAtLogin &startAtLogin() const { return *_startAtLogin; }
    [[nodiscard]] DeviceNameSetting &deviceName() const { return *_deviceName; }
    [[nodiscard]] SyncModeSetting &syncMode() const { return *_syncMode; }
    [[nodiscard]] SyncKindsSetting &syncKinds() const { return *_syncKinds; }
    /// How far the large clip being worked on has come, for the cards and the tray.
    [[nodiscard]] ClipProgress &progress() const { return *_progress; }
    [[nodiscard]] QQuickWindow *window() const { return _window; }

private:
    [[nodiscard]] std::unique_ptr<ClipController> _makeController(QString deviceId);

    Options _options;
    DesktopTray *_tray = nullptr;
    ClipQueue *_queue = nullptr;
    std::unique_ptr<UiAliveBeacon> _beacon;
    std::shared_ptr<Preferences> _preferences;
    std::unique_ptr<ThemeController> _theme;
    std::unique_ptr<QNetworkAccessManager> _network;
    UpdateController *_updater = nullptr;
    std::unique_ptr<SecureKeyStore> _keyStore;
    std::unique_ptr<SystemClipboard> _clipboard;
    std::unique_ptr<MethodChannel> _shareChannel;
    std::unique_ptr<Root> _root;
    std::unique_ptr<RootPairer> _pairer;
    std::unique_ptr<StartAtLogin> _startAtLogin;
    std::unique_ptr<DeviceNameSetting> _deviceName;
    std::unique_ptr<SyncModeSetting> _syncMode;
    std::unique_ptr<SyncKindsSetting> _syncKinds;
    std::unique_ptr<ClipProgress> _progress;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    QQuickWindow *_window = nullptr;
};

} // namespace dovrel
