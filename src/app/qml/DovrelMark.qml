import QtQuick
import Dovrel

// The still brand mark, `size` high.
Item {
    id: mark

    property real size: 99
    property string bodyHex
    property string eyeLineHex
    property string eyeFillHex

    implicitHeight: size
    implicitWidth: size * BrandMark.aspect

    SvgPicture {
        anchors.fill: parent
        svg: BrandMark.svg(mark.bodyHex, mark.eyeLineHex, mark.eyeFillHex)
    }
}
