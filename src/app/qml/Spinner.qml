import QtQuick
import QtQuick.Controls.Basic

// A spinning arc in one colour.
BusyIndicator {
    id: control

    property color color: Ck.scheme.primary
    property real thickness: 3
    property real diameter: 36

    padding: 0
    contentItem: Item {
        implicitWidth: control.diameter
        implicitHeight: control.diameter

        Canvas {
            id: arc
            anchors.fill: parent
            onPaint: {
                const ctx = getContext("2d");
                ctx.reset();
                ctx.strokeStyle = control.color;
                ctx.lineWidth = control.thickness;
                ctx.lineCap = "round";
                ctx.beginPath();
                ctx.arc(width / 2, height / 2, Math.min(width, height) / 2 - control.thickness,
                        0, Math.PI * 1.5);
                ctx.stroke();
            }

            Connections {
                target: control
                function onColorChanged() { arc.requestPaint(); }
            }

            RotationAnimator on rotation {
                from: 0
                to: 360
                duration: 900
                loops: Animation.Infinite
                running: control.running && control.visible
            }
        }
    }
}
