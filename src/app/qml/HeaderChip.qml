import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Dovrel

// A small pill-shaped action with an icon and a label, outlined in `border`.
AbstractButton {
    id: chip

    property string iconName
    property string label
    property color contentColor: Ck.palette.textMuted

    signal tapped()

    implicitHeight: 30
    implicitWidth: row.implicitWidth + 22
    hoverEnabled: true
    Accessible.name: label
    onClicked: tapped()
    // Enter and Return press a focused button, as Space does; so does a screen reader.
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Accessible.onPressAction: clicked()

    FocusRing {
        radius: height / 2 + 2
    }

    background: Rectangle {
        radius: height / 2
        color: "transparent"
        border.color: Ck.palette.border
        border.width: 1
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: chip.contentColor
            opacity: chip.down ? 0.12 : chip.hovered ? 0.06 : 0
        }
    }
    contentItem: Item {
        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: 5
            SvgIcon {
                name: chip.iconName
                color: chip.contentColor
                size: 15
            }
            StyledText {
                text: chip.label
                textStyle: Ct.body(chip.contentColor, 12.5, 1.2, 500)
            }
        }
    }
}
