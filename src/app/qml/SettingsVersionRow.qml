import QtQuick
import QtQuick.Layouts
import Dovrel

// The running program's version: an information icon, "Version", and the version text.
Item {
    id: row

    property string version

    Layout.fillWidth: true
    implicitHeight: 54

    RowLayout {
        anchors.fill: parent
        spacing: 14
        SvgIcon {
            Layout.leftMargin: 16
            name: "info"
            color: Ck.palette.textMuted
            size: 20
        }
        StyledText {
            Layout.fillWidth: true
            text: "Version"
            textStyle: Ct.body(Ck.palette.ink, 15)
        }
        StyledText {
            objectName: "versionText"
            Layout.rightMargin: 16
            text: row.version
            textStyle: Ct.body(Ck.palette.textFaint, 14)
        }
    }
}
