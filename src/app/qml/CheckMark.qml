import QtQuick
import Dovrel

// A small round check: filled in accent with a check when marked, an empty outline
// otherwise.
Rectangle {
    id: check

    property bool marked: false

    implicitWidth: 22
    implicitHeight: 22
    radius: width / 2
    color: marked ? Ck.palette.accent : "transparent"
    border.width: 1.5
    border.color: marked ? Ck.palette.accent : Ck.palette.borderStrong

    SvgIcon {
        anchors.centerIn: parent
        visible: check.marked
        name: "check"
        color: Ck.onAccent
        size: 15
    }
}
