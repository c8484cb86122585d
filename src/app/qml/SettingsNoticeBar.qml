import QtQuick
import Dovrel

// Plain notices in a bar along the bottom edge, each for `duration` ms; a new one waits
// for the one on screen.
Item {
    id: host

    property int duration: 4000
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
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: label.implicitHeight + 28
        color: Ck.scheme.onSurface

        StyledText {
            id: label
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            wrapMode: Text.Wrap
            text: host.current
            textStyle: Ct.body(Ck.scheme.surface, 14)
        }
    }
}
