import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Dovrel

// A floating notice near the bottom edge that goes away by itself. A new notice takes
// the place of the one on screen. It floats in the window's overlay, above every page,
// sheet and dialog: a notice raised by a page that another page now covers (the key
// dialog opened from the settings) still shows over whatever is on top.
Popup {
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

    parent: T.Overlay.overlay
    // Above the sheets and dialogs, whichever opened last.
    z: 1000
    visible: current !== ""
    modal: false
    dim: false
    focus: false
    closePolicy: Popup.NoAutoClose
    leftPadding: 18
    rightPadding: 18
    topPadding: 12
    bottomPadding: 12
    width: Math.min((parent ? parent.width : 0) - 32, implicitContentWidth + leftPadding + rightPadding)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 24 : 0

    Timer {
        id: timer
        interval: host.duration
        onTriggered: host.current = ""
    }

    background: Rectangle {
        objectName: "snackBox"
        radius: 10
        color: Ck.palette.snackBackground
    }
    contentItem: StyledText {
        // Read out by screen readers as it appears.
        Accessible.role: Accessible.AlertMessage
        Accessible.name: host.current
        objectName: "snackText"
        wrapMode: Text.Wrap
        text: host.current
        textStyle: Ct.body(Ck.onAccent, 14)
    }
}
