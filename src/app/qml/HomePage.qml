import QtQuick
import Dovrel

// The paired device's screen: a progress indicator until the clip controller has
// started, then the history under the header. The page owns no clip data; it passes the
// controller (as a clip source) to the body and hosts the key dialog and the notices.
Rectangle {
    id: page
    objectName: "homePage"

    property ClipController controller
    // The group key's QR payload, shown by the "Add another device" dialog.
    property string pairingKey
    // Handed on to the settings page.
    property ThemeController themeController
    // The program's update controller: the banner offers its release.
    property UpdateController updateController
    // This device's sync mode: the header says "Paused" or one way where it says
    // "Synced". None given: "Synced".
    property SyncModeSetting syncMode
    // Copies made in other apps reach Dovrel only while its window is in front; a line
    // along the bottom edge says so.
    property bool copiesSeenOnlyInFront: false
    // What the body lists and asks; the controller unless a test or a picture gives
    // another source.
    property ClipSource source: ControllerClipSource {
        controller: page.controller
    }
    // The clock of the relative times; the system clock when none is given.
    property TimeSource timeSource
    readonly property alias body: bodyLoader.item
    readonly property alias keyDialog: keyDialog
    readonly property alias snackBar: snackBar
    readonly property alias updateBanner: updateBanner

    // The root's unpair step, once the person has confirmed it.
    signal unpairRequested()
    // The settings page is to be opened (pushed by whoever shows the pages).
    signal openSettingsRequested()

    // Opens the "Add another device" dialog; also what the settings page calls.
    function showKey() {
        keyDialog.openWith(page.pairingKey);
    }
    // Asks whether to unpair (the settings' "Unpair this device" too); a yes raises
    // unpairRequested.
    function askUnpair() {
        if (page.body)
            page.body.bodyState.unpair();
    }
    // Shows a floating notice in place of any notice on screen.
    function snack(text) {
        snackBar.show(text);
    }

    color: Ck.palette.background

    Spinner {
        objectName: "homeProgress"
        anchors.centerIn: parent
        visible: !page.source || !page.source.ready
        running: visible
        color: Ck.palette.accent
    }

    Loader {
        id: bodyLoader
        objectName: "homeBodyLoader"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: frontOnlyNotice.top
        active: !!page.source && page.source.ready
        sourceComponent: HomeBody {
            source: page.source
            timeSource: page.timeSource
            syncMode: page.syncMode
            onAddDevice: page.showKey()
            onOpenSettings: page.openSettingsRequested()
            onUnpair: page.unpairRequested()
            onNotice: text => page.snack(text)
            Component.onCompleted: updateBannerSlot.banner = updateBanner
        }
    }

    // Floats in the body's banner slot while a newer release is offered. It belongs to
    // the page, so it outlives the body it is shown in.
    UpdateBanner {
        id: updateBanner
        controller: page.updateController
        visible: offered && parent !== page
    }

    Rectangle {
        id: frontOnlyNotice
        objectName: "frontOnlyNotice"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: page.copiesSeenOnlyInFront
        height: visible ? frontOnlyText.implicitHeight + 20 : 0
        color: Ck.palette.surface

        StyledText {
            id: frontOnlyText
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            wrapMode: Text.Wrap
            text: "Copies made in other apps are only seen while Dovrel is in front"
            textStyle: Ct.body(Ck.palette.textMuted, 13)
        }
    }

    AddDeviceDialog {
        id: keyDialog
        onCopyKey: payload => {
            if (page.body)
                page.body.bodyState.copyKey(payload);
        }
    }

    // Floats above the pages stacked over this one, so that "Key copied" shows when the
    // key dialog was opened from the settings.
    Snack {
        id: snackBar
        objectName: "snack"
    }
}
