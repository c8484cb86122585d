import QtQuick
import QtQuick.Controls.Basic
import Dovrel

// A square button with rounded corners and its icon centred.
AbstractButton {
    id: control

    property string iconName
    property color iconColor: Ck.palette.danger
    property color borderColor: Ck.palette.border
    property color fill: Ck.palette.surface

    signal tapped()

    implicitWidth: 48
    implicitHeight: 48
    hoverEnabled: true
    onClicked: tapped()
    // Enter and Return press a focused button, as Space does; so does a screen reader.
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Accessible.onPressAction: clicked()

    FocusRing {
        radius: 14
    }

    background: Rectangle {
        radius: 12
        color: control.fill
        border.color: control.borderColor
        border.width: 1
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.iconColor
            opacity: control.down ? 0.14 : control.hovered ? 0.07 : 0
        }
    }
    contentItem: Item {
        SvgIcon {
            anchors.centerIn: parent
            name: control.iconName
            color: control.iconColor
            size: 20
        }
    }
}
