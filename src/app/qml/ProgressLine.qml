import QtQuick
import QtQuick.Layouts
import Dovrel

// How far a large clip has come: the stage's words over a thin bar. An indeterminate
// stage (the relay's frame does not say its size) shows a short piece of bar that runs
// along the track.
ColumnLayout {
    id: line

    property string text
    property real fraction: 0
    property bool indeterminate: false

    spacing: 5

    StyledText {
        objectName: "progressText"
        Layout.fillWidth: true
        text: line.text
        elide: Text.ElideRight
        maximumLineCount: 1
        textStyle: Ct.mono(Ck.palette.textFaint, 11.5)
    }
    Rectangle {
        id: track
        objectName: "progressTrack"
        Layout.fillWidth: true
        implicitHeight: 3
        radius: 1.5
        color: Ck.palette.border
        clip: true
        Accessible.role: Accessible.ProgressBar
        Accessible.name: line.text
        Rectangle {
            id: bar
            objectName: "progressBar"
            height: parent.height
            radius: parent.radius
            color: Ck.palette.accent
            width: line.indeterminate ? track.width * 0.3 : track.width * line.fraction
            x: line.indeterminate ? runner.offset * (track.width * 1.3) - track.width * 0.3 : 0
        }
        QtObject {
            id: runner
            property real offset: 0
        }
        NumberAnimation {
            target: runner
            property: "offset"
            from: 0
            to: 1
            duration: 1200
            loops: Animation.Infinite
            running: line.indeterminate && line.visible
        }
    }
}
