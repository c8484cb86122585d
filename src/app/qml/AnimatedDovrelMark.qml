import QtQuick
import Dovrel

// The brand mark with a slow sway and blinking pupils; one cycle lasts 5.5 s.
Item {
    id: mark

    property real size: 40
    property string bodyHex
    property string eyeLineHex
    property string eyeFillHex
    // The mark moves while it is shown and its window is on screen; see
    // AnimatedMarkPicture. Stopped, it costs nothing; when the window comes back the
    // motion carries on from where it stood.
    property bool running: visible

    implicitHeight: size
    implicitWidth: size * BrandMark.aspect

    // Drawn in a painted item of its own, larger than the mark by the motion's reach,
    // so each tick repaints only that small image and the scene copies it unrotated.
    AnimatedMarkPicture {
        anchors.centerIn: parent
        markSize: mark.size
        running: mark.running
        bodyHex: mark.bodyHex
        eyeLineHex: mark.eyeLineHex
        eyeFillHex: mark.eyeFillHex
    }
}
