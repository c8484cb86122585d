import QtQuick
import QtQuick.Layouts
import Qt5Compat.GraphicalEffects
import Dovrel

// The translucent header: a wash of the page background over a blur of the rows that
// scroll beneath it. First row: brand mark, title and the page's three actions; second
// row: the status line and the chips.
Item {
    id: header

    // The item that scrolls under the header, shown blurred through it.
    property Item behind
    property bool reconnecting: false
    // What the status line says while all is well: "Synced", or the sync mode when
    // this device does not sync both ways ("Paused", "Only sending", "Only receiving").
    property string syncStatus: "Synced"
    // Paused: the dot is quiet, not the accent of a working sync.
    property bool paused: false
    // "1 waiting to be sent" while copies wait for the relay; empty otherwise.
    property string waitingText: ""
    property bool hasItems: false
    property bool multiDevice: false
    property bool allCollapsed: false
    readonly property bool backgroundSyncAlive: ForegroundServiceManager.backgroundSyncAlive
    // The status line as the three conditions decide it: the first that holds wins.
    readonly property string statusText: reconnecting ? "Reconnecting…"
                                       : backgroundSyncAlive ? syncStatus
                                       : "Background sync stopped — retrying"
    readonly property bool statusOk: !reconnecting && backgroundSyncAlive

    signal toggleAll()
    signal addDevice()
    signal openSettings()
    signal unpair()
    signal clearAll()

    implicitHeight: column.implicitHeight + 20
    height: implicitHeight

    // The blur needs a scene graph that runs shaders; the software renderer shows the
    // wash alone, made a little denser to keep the text legible.
    readonly property bool blurs: GraphicsInfo.api !== GraphicsInfo.Software && !!behind

    ShaderEffectSource {
        id: backdrop
        anchors.fill: parent
        visible: false
        live: true
        sourceItem: header.blurs ? header.behind : null
        sourceRect: Qt.rect(0, 0, header.width, header.height)
    }
    FastBlur {
        anchors.fill: parent
        visible: header.blurs
        source: backdrop
        radius: 40
        transparentBorder: false
    }
    Rectangle {
        anchors.fill: parent
        color: Ck.palette.background
        opacity: header.blurs ? 0.78 : 0.94
    }
    Rectangle {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 1
        color: Ck.palette.border
        opacity: 0.6
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 18
        anchors.rightMargin: 10
        anchors.topMargin: 12
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            AnimatedDovrelMark {
                size: 40
                running: header.visible
                bodyHex: Ck.hex(Ck.palette.ink)
                eyeLineHex: Ck.hex(Ck.palette.ink)
                eyeFillHex: Ck.hex(Ck.palette.background)
            }
            StyledText {
                Layout.fillWidth: true
                text: "Dovrel"
                elide: Text.ElideRight
                textStyle: Ct.title(26, Ck.palette.ink)
            }
            HeaderIcon {
                objectName: "addDeviceButton"
                iconName: "devices"
                tooltip: "Add another device"
                iconColor: Ck.palette.ink
                onTapped: header.addDevice()
            }
            HeaderIcon {
                objectName: "settingsButton"
                iconName: "settings"
                tooltip: "Settings"
                iconColor: Ck.palette.ink
                onTapped: header.openSettings()
            }
            HeaderIcon {
                objectName: "unpairButton"
                iconName: "logout"
                tooltip: "Unpair this device"
                iconColor: Ck.palette.ink
                onTapped: header.unpair()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.rightMargin: 8
            Layout.minimumHeight: 30
            spacing: 8
            Rectangle {
                objectName: "statusDot"
                implicitWidth: 8
                implicitHeight: 8
                radius: 4
                color: !header.statusOk ? Ck.palette.danger
                     : header.paused ? Ck.palette.textFaint : Ck.palette.accent
            }
            StyledText {
                objectName: "status"
                Layout.fillWidth: true
                text: header.statusText
                elide: Text.ElideRight
                maximumLineCount: 1
                textStyle: Ct.body(header.statusOk ? Ck.palette.textMuted : Ck.palette.danger, 13)
            }
            HeaderChip {
                objectName: "toggleAllChip"
                visible: header.multiDevice
                iconName: header.allCollapsed ? "unfold_more" : "unfold_less"
                label: header.allCollapsed ? "Expand" : "Collapse"
                contentColor: Ck.palette.textMuted
                onTapped: header.toggleAll()
            }
            HeaderChip {
                objectName: "clearAllChip"
                visible: header.hasItems
                iconName: "delete"
                label: "Clear all"
                contentColor: Ck.palette.danger
                onTapped: header.clearAll()
            }
        }

        // Copies made here that the relay has not had yet: they go out on reconnecting.
        // A line of its own, under the status text, so that neither is cut short.
        StyledText {
            objectName: "waiting"
            visible: header.waitingText !== ""
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.topMargin: -4
            text: header.waitingText
            elide: Text.ElideRight
            maximumLineCount: 1
            textStyle: Ct.body(Ck.palette.textMuted, 13)
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
}
