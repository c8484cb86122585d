import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Dovrel

// A filled button with an icon followed by a label, both in one colour.
AbstractButton {
    id: control

    property string iconName
    property string label
    property color fillColor: Ck.palette.accent
    property color contentColor: Ck.onAccent

    signal tapped()

    implicitHeight: 48
    hoverEnabled: true
    Accessible.name: label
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
        color: control.fillColor
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.contentColor
            opacity: control.down ? 0.14 : control.hovered ? 0.07 : 0
        }
    }
    contentItem: Item {
        RowLayout {
            anchors.centerIn: parent
            spacing: 8
            SvgIcon {
                name: control.iconName
                color: control.contentColor
                size: 18
            }
            StyledText {
                text: control.label
                textStyle: Ct.body(control.contentColor, 15, 1.4, 600)
            }
        }
    }
}
