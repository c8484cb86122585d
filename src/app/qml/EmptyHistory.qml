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
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Nothing synced yet. Copy something on another device, or add one below."
            textStyle: Ct.body(Ck.palette.textFaint, 14)
        }
    }
}
