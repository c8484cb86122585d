import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Dovrel

// A tappable row of a settings card: an icon, a label taking the free width, and an
// optional trailing item; press feedback over the whole row.
AbstractButton {
    id: row

    property string iconName
    property color iconColor: Ck.palette.textMuted
    property string label
    property color labelColor: Ck.palette.ink
    default property alias trailing: trailingSlot.data

    signal tapped()

    Layout.fillWidth: true
    implicitHeight: 54
    hoverEnabled: true
    Accessible.name: label
    onClicked: tapped()
    // Enter and Return press a focused button, as Space does; so does a screen reader.
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Accessible.onPressAction: clicked()

    // Inside the row: the card clips what lies outside it.
    FocusRing {
        anchors.margins: 2
        radius: 8
    }

    background: Rectangle {
        color: Ck.palette.ink
        opacity: row.down ? 0.07 : row.hovered ? 0.035 : 0
    }
    contentItem: RowLayout {
        spacing: 14
        SvgIcon {
            Layout.leftMargin: 16
            name: row.iconName
            color: row.iconColor
            size: 20
        }
        StyledText {
            Layout.fillWidth: true
            elide: Text.ElideRight
            text: row.label
            textStyle: Ct.body(row.labelColor, 15)
        }
        Item {
            id: trailingSlot
            Layout.rightMargin: 16
            implicitWidth: childrenRect.width
            implicitHeight: childrenRect.height
        }
    }
}
