import QtQuick
import Dovrel

// Where the keyboard focus is: an accent outline around the control that Tab reached.
// Shown only for focus by keyboard, never after a click.
Rectangle {
    anchors.fill: parent
    anchors.margins: -2
    z: 1
    radius: 12
    color: "transparent"
    border.color: Ck.palette.accent
    border.width: 2
    visible: !!parent && !!parent.visualFocus
}
