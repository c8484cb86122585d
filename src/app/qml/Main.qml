import QtQuick
import QtQuick.Controls.Basic
import Dovrel

ApplicationWindow {
    id: window

    required property ThemeController themeController
    required property Root root
    required property Pairer pairer
    required property UpdateController updater
    // "Start Dovrel when you log in" on the settings page.
    property StartAtLogin startAtLogin
    // "This device's name" on the settings page.
    property DeviceNameSetting deviceName
    // This device's sync mode: the settings' "Syncing" and the home header's status.
    property SyncModeSetting syncMode
    // "Sync texts", "Sync images" and "Send images up to" on the settings page.
    property SyncKindsSetting syncKinds

    title: "Dovrel"
    width: 460
    height: 760
    minimumWidth: 340
    minimumHeight: 480
    color: Ck.palette.background
    font: Ct.body(Ck.palette.ink, 14).font

    // Controls the screens do not colour themselves take the generated scheme.
    palette.highlight: Ck.scheme.primary
    palette.highlightedText: Ck.scheme.onPrimary
    palette.text: Ck.scheme.onSurface
    palette.windowText: Ck.scheme.onSurface
    palette.base: Ck.scheme.surface
    palette.window: Ck.scheme.surface

    Binding {
        target: Ck
        property: "themeController"
        value: window.themeController
    }

    // The root's screen at the bottom; the settings page is pushed over the home page.
    StackView {
        id: pages
        objectName: "pages"
        anchors.fill: parent
        initialItem: RootView {
            root: window.root
            pairer: window.pairer
            themeController: window.themeController
            updateController: window.updater
            syncMode: window.syncMode
            onOpenSettings: home => pages.push(settingsPage, {
                home: home
            })
        }
    }

    Component {
        id: settingsPage
        SettingsPage {
            id: settings
            // The home page underneath: its key dialog is the settings' "Add another device".
            property HomePage home
            themeController: window.themeController
            updateController: window.updater
            startAtLogin: window.startAtLogin
            deviceName: window.deviceName
            syncMode: window.syncMode
            syncKinds: window.syncKinds
            onCloseRequested: pages.pop(null)
            onAddDeviceRequested: home.showKey()
            // The home page asks first; a yes unpairs, which takes this page away.
            onUnpairRequested: home.askUnpair()

            // Escape and Back (Alt+Left) go back home, as they close a preview there. A
            // dialog or sheet open over the page takes them first.
            Shortcut {
                sequences: [StandardKey.Cancel, StandardKey.Back]
                enabled: settings.StackView.status === StackView.Active
                onActivated: settings.closeRequested()
            }
        }
    }

    // Whatever takes the home page away (unpairing) takes the pages over it too.
    Connections {
        target: window.root
        function onStateChanged() {
            if (pages.depth > 1)
                pages.pop(null);
        }
    }
}
