import QtQuick
import QtQuick.Layouts
import Dovrel

// The paired device's screen. For now it shows whether the controller has started and
// whether the relay connection is up; the history list comes later.
Rectangle {
    id: page
    objectName: "homePage"

    property ClipController controller

    color: Ck.palette.background

    Spinner {
        objectName: "homeProgress"
        anchors.centerIn: parent
        visible: !page.controller || !page.controller.ready
        running: visible
        color: Ck.palette.accent
    }

    ColumnLayout {
        objectName: "homeBody"
        visible: !!page.controller && page.controller.ready
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 20
        spacing: 10

        RowLayout {
            spacing: 12
            AnimatedDovrelMark {
                size: 40
                running: page.visible
                bodyHex: Ck.hex(Ck.palette.ink)
                eyeLineHex: Ck.hex(Ck.palette.ink)
                eyeFillHex: Ck.hex(Ck.palette.background)
            }
            StyledText {
                Layout.fillWidth: true
                text: "Dovrel"
                textStyle: Ct.title(26, Ck.palette.ink)
            }
        }
        RowLayout {
            spacing: 8
            readonly property bool up: !!page.controller && page.controller.connected
            Rectangle {
                width: 8
                height: 8
                radius: 4
                color: parent.up ? Ck.palette.accent : Ck.palette.danger
            }
            StyledText {
                objectName: "status"
                text: parent.up ? "Synced" : "Reconnecting…"
                textStyle: Ct.body(parent.up ? Ck.palette.textMuted : Ck.palette.danger, 13)
            }
        }
    }
}
