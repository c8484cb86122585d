import QtQuick
import Dovrel

// Floating notices near the bottom edge, shown one after the other: a new notice
// waits until the one on screen has gone.
Item {
    id: host

    property color noticeColor: Ck.palette.snackBackground
    property color textColor: Ck.onAccent
    property int duration: 4000
    // The notice on screen, empty when none is.
    property string current: ""
    property var waiting: []

    function show(text) {
        waiting = waiting.concat([text]);
        if (current === "")
            next();
    }
    function next() {
        if (waiting.length === 0) {
            current = "";
            return;
        }
        current = waiting[0];
        waiting = waiting.slice(1);
        timer.restart();
    }

    Timer {
        id: timer
        interval: host.duration
        onTriggered: host.next()
    }

    Rectangle {
        objectName: "notice"
        visible: host.current !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        width: Math.min(host.width - 32, label.implicitWidth + 32)
        height: label.implicitHeight + 24
        radius: 10
        color: host.noticeColor

        StyledText {
            id: label
            anchors.centerIn: parent
            width: Math.min(implicitWidth, host.width - 64)
            wrapMode: Text.Wrap
            text: host.current
            textStyle: Ct.body(host.textColor, 14)
        }
    }
}
