import QtQuick
import Dovrel

// A floating notice near the bottom edge that goes away by itself. A new notice takes
// the place of the one on screen.
Item {
    id: host

    property int duration: 3000
    // The notice on screen, empty when none is.
    property string current: ""

    function show(text) {
        current = "";
        current = text;
        timer.restart();
    }
    function hide() {
        timer.stop();
        current = "";
    }

    Timer {
        id: timer
        interval: host.duration
        onTriggered: host.current = ""
    }

    Rectangle {
        objectName: "snackBox"
        visible: host.current !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(host.width - 32, label.implicitWidth + 36)
        height: label.implicitHeight + 24
        radius: 10
        color: Ck.palette.snackBackground

        StyledText {
            id: label
            anchors.centerIn: parent
            width: Math.min(implicitWidth, host.width - 68)
            wrapMode: Text.Wrap
            text: host.current
            textStyle: Ct.body(Ck.onAccent, 14)
        }
    }
}
