import QtQuick
import QtQuick.Controls.Basic
import Dovrel

// A full-width filled button; while busy it shows a spinner in place of its label and
// ignores taps.
AbstractButton {
    id: control

    property string label
    property bool busy: false
    property color fillColor: Ck.light.accent
    property color labelColor: Ck.onAccent

    signal tapped()

    implicitHeight: 50
    hoverEnabled: true
    Accessible.name: label
    onClicked: if (!busy) tapped()
    // Enter and Return press a focused button, as Space does; so does a screen reader.
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Accessible.onPressAction: clicked()

    FocusRing {
        radius: 14
    }

    background: Rectangle {
        radius: 12
        color: control.fillColor
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: control.labelColor
            opacity: control.busy ? 0 : (control.down ? 0.14 : control.hovered ? 0.07 : 0)
        }
    }
    contentItem: Item {
        StyledText {
            anchors.centerIn: parent
            visible: !control.busy
            text: control.label
            textStyle: Ct.body(control.labelColor, 15, 1.4, 600)
        }
        Spinner {
            objectName: "busySpinner"
            anchors.centerIn: parent
            visible: control.busy
            running: control.busy
            color: control.labelColor
            diameter: 20
            thickness: 2.2
        }
    }
}
