import QtQuick
import Dovrel

// An on/off mark: an accent pill with the knob at the end when on, an outlined pill
// with the knob at the start when off.
Rectangle {
    id: mark

    property bool on: false

    implicitWidth: 40
    implicitHeight: 24
    radius: height / 2
    color: on ? Ck.palette.accent : Ck.palette.surface
    border.color: on ? Ck.palette.accent : Ck.palette.borderStrong
    border.width: 1.5

    Rectangle {
        width: 18
        height: 18
        radius: 9
        y: 3
        x: mark.on ? mark.width - width - 3 : 3
        color: mark.on ? Ck.onAccent : Ck.palette.borderStrong
        Behavior on x {
            NumberAnimation { duration: 120 }
        }
    }
}
