import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Dovrel

// A full-width outlined button with an icon; ignores taps while not active.
AbstractButton {
    id: control

    property string iconName
    property string label
    property bool active: true
    property color fillColor: "white"
    property color outlineColor: Ck.light.borderStrong
    property color iconColor: Ck.light.accent
    property color labelColor: Ck.light.ink

    signal tapped()

    implicitHeight: 50
    hoverEnabled: true
    Accessible.name: label
    onClicked: if (active) tapped()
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
        border.color: control.outlineColor
        border.width: 1
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.labelColor
            opacity: control.active ? (control.down ? 0.08 : control.hovered ? 0.04 : 0) : 0
        }
    }
    contentItem: Item {
        RowLayout {
            anchors.centerIn: parent
            spacing: 8
            SvgIcon {
                name: control.iconName
                color: control.iconColor
                size: 18
            }
            StyledText {
                text: control.label
                textStyle: Ct.body(control.labelColor, 15, 1.4, 500)
            }
        }
    }
}
