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
    property bool running: visible
    // The clock ticks only while the mark can be seen: shown, in a window that is on
    // screen, neither hidden in the tray nor minimised. Stopped, it costs nothing; when
    // the window comes back the motion carries on from where it stood.
    readonly property bool ticking: running && Window.window !== null
                                    && Window.visibility !== Window.Hidden
                                    && Window.visibility !== Window.Minimized

    implicitHeight: size
    implicitWidth: size * BrandMark.aspect

    // Drawn in a painted item of its own, larger than the mark by the motion's reach,
    // so each tick repaints only that small image and the scene copies it unrotated.
    AnimatedMarkPicture {
        anchors.centerIn: parent
        markSize: mark.size
        running: mark.ticking
        bodyHex: mark.bodyHex
        eyeLineHex: mark.eyeLineHex
        eyeFillHex: mark.eyeFillHex
    }
}
