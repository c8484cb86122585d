import QtQuick
import Dovrel

// Chooses the screen by the root's state: progress while starting, pairing without a
// key, home with a running controller.
Item {
    id: view

    required property Root root
    required property Pairer pairer
    // Handed on to the settings page.
    property ThemeController themeController
    // The program's update controller, for the home page's banner.
    property UpdateController updateController
    // This device's sync mode, for the home header's status.
    property SyncModeSetting syncMode

    // The home page asked for the settings page. Whoever stacks the pages connects to
    // this signal and pushes it; the home page's showKey() is its "Add another device".
    signal openSettings(HomePage home)

    Loader {
        id: page
        objectName: "rootPage"
        anchors.fill: parent
        sourceComponent: view.root.state === Root.Booting ? progressPage
                       : view.root.state === Root.Unpaired ? pairingPage : homePage
    }

    Component {
        id: progressPage
        ProgressPage {}
    }
    Component {
        id: pairingPage
        PairingPage {
            pairer: view.pairer
        }
    }
    Component {
        id: homePage
        HomePage {
            id: home
            controller: view.root.controller
            pairingKey: view.root.keyPayload
            themeController: view.themeController
            updateController: view.updateController
            syncMode: view.syncMode
            copiesSeenOnlyInFront: view.root.copiesSeenOnlyInFront
            onUnpairRequested: view.root.unpair()
            onOpenSettingsRequested: view.openSettings(home)
        }
    }
}
