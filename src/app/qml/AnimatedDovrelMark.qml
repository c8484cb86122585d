import QtQuick
import QtQuick.Window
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
    // The clock ticks only while the mark can be seen: shown, in a window that is on
    // screen, neither hidden in the tray nor minimised. Stopped, it costs nothing; when
    // the window comes back the motion carries on from where it stood.
    readonly property bool ticking: running && Window.window !== null
                                    && Window.visibility !== Window.Hidden
                                    && Window.visibility !== Window.Minimized
    readonly property var motion: BrandMark.motion(t, size)

    implicitHeight: size
    implicitWidth: size * BrandMark.aspect

    // Time-driven rather than frame-driven: the sway moves the mark less than half a
    // pixel in 125 ms, so eight frames a second show it as smoothly as one per display
    // refresh, at a seventh of the repaints. Around each blink (385 ms) the clock ticks
    // every 40 ms so the pupils close and open smoothly.
    Timer {
        id: clock
        property real origin: 0
        running: mark.ticking
        repeat: true
        interval: BrandMark.tickMs(mark.t)
        onRunningChanged: {
            if (running)
                origin = Date.now() - mark.t * BrandMark.cycleMs;
        }
        onTriggered: mark.t = ((Date.now() - origin) % BrandMark.cycleMs) / BrandMark.cycleMs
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
