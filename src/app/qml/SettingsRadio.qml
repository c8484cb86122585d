import QtQuick
import Dovrel

// A round radio mark: a thick accent ring when selected, a thin ring otherwise.
Rectangle {
    property bool selected: false

    implicitWidth: 20
    implicitHeight: 20
    radius: width / 2
    color: Ck.palette.surface
    border.color: selected ? Ck.palette.accent : Ck.palette.borderStrong
    border.width: selected ? 6 : 1.5
}
