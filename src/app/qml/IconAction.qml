import QtQuick
import QtQuick.Controls.Basic
import Dovrel

// A round icon button; inactive it draws its icon in `inactiveColor` and, instead of
// `tapped`, signals `refused`.
AbstractButton {
    id: control

    property string iconName
    property color iconColor: Ck.palette.ink
    property color inactiveColor: Ck.palette.textFaint
    property bool active: true
    property string tooltip

    signal tapped()
    // Tapped while inactive: for a page that says why nothing happens.
    signal refused()

    implicitWidth: 36
    implicitHeight: 36
    hoverEnabled: true
    Accessible.name: tooltip
    onClicked: active ? tapped() : refused()
    // Enter and Return press a focused button, as Space does; so does a screen reader.
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Accessible.onPressAction: clicked()
    ToolTip.visible: tooltip !== "" && hovered
    ToolTip.text: tooltip
    ToolTip.delay: 600

    FocusRing {
        radius: width / 2 + 2
    }

    background: Rectangle {
        radius: width / 2
        color: control.iconColor
        opacity: control.active ? (control.down ? 0.12 : control.hovered ? 0.06 : 0) : 0
    }
    contentItem: Item {
        SvgIcon {
            anchors.centerIn: parent
            name: control.iconName
            color: control.active ? control.iconColor : control.inactiveColor
            size: 18
        }
    }
}
