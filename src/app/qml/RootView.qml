import QtQuick
import Dovrel

// Chooses the screen by the root's state: progress while starting, pairing without a
// key, home with a running controller.
Item {
    id: view

    required property Root root
    required property Pairer pairer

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
            controller: view.root.controller
        }
    }
}
