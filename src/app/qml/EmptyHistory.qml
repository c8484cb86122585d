import QtQuick
import QtQuick.Layouts
import Dovrel

// What the home page shows while the history is empty.
Item {
    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 96
        spacing: 18

        AnimatedDovrelMark {
            Layout.alignment: Qt.AlignHCenter
            size: 58
            opacity: 0.55
            running: parent.visible
            bodyHex: Ck.hex(Ck.palette.textMuted)
            eyeLineHex: Ck.hex(Ck.palette.textMuted)
            eyeFillHex: Ck.hex(Ck.palette.background)
        }
        StyledText {
            objectName: "emptyText"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            // The header's devices button is this screen's way to add a device.
            text: "Nothing synced yet. Copy something here or on another device, or add a device with the \u201cAdd another device\u201d button at the top."
            textStyle: Ct.body(Ck.palette.textFaint, 14)
        }
    }
}
