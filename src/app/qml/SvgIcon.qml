import QtQuick
import Dovrel

// One of the program's line icons in a colour.
SvgPicture {
    property string name
    property color color: Ck.palette.ink
    property real size: 20

    implicitWidth: size
    implicitHeight: size
    svg: Icons.svg(name, color)
}
