import QtQuick
import Dovrel

// The brand mark with a slow sway and blinking pupils; one cycle lasts 5.5 s.
Item {
    id: mark

    property real size: 40
    property string bodyHex
    property string eyeLineHex
    property string eyeFillHex
    // The clock's value; runs from 0 to 1 and starts over while the mark is shown.
    property real t: 0
    property bool running: visible
    readonly property var motion: BrandMark.motion(t, size)

    implicitHeight: size
    implicitWidth: size * BrandMark.aspect

    NumberAnimation on t {
        from: 0
        to: 1
        duration: BrandMark.cycleMs
        loops: Animation.Infinite
        running: mark.running
    }

    Item {
        id: box
        width: mark.implicitWidth
        height: mark.implicitHeight
        anchors.centerIn: parent
        transform: [
            Rotation {
                origin.x: box.width / 2
                origin.y: box.height
                angle: mark.motion.tilt * 180 / Math.PI
            },
            Translate {
                y: mark.motion.bob
            }
        ]

        SvgPicture {
            anchors.fill: parent
            svg: BrandMark.baseSvg(mark.bodyHex, mark.eyeLineHex, mark.eyeFillHex)
        }
        SvgPicture {
            anchors.fill: parent
            svg: BrandMark.pupilsSvg(mark.eyeLineHex)
            transform: Scale {
                origin.x: box.width / 2
                origin.y: box.height * BrandMark.pupilPivotY
                yScale: mark.motion.pupilScale
            }
        }
    }
}
