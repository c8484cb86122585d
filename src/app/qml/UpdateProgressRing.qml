import QtQuick

// A small ring filled clockwise from the top to a fraction of the circle.
Canvas {
    id: ring

    property real fraction: 0
    property color color: Ck.onAccent
    property real thickness: 2.2

    implicitWidth: 18
    implicitHeight: 18
    onFractionChanged: requestPaint()
    onColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d");
        ctx.reset();
        const r = Math.min(width, height) / 2 - thickness;
        ctx.lineWidth = thickness;
        ctx.lineCap = "round";
        ctx.strokeStyle = Qt.rgba(color.r, color.g, color.b, 0.3);
        ctx.beginPath();
        ctx.arc(width / 2, height / 2, r, 0, 2 * Math.PI);
        ctx.stroke();
        ctx.strokeStyle = color;
        ctx.beginPath();
        const f = Math.max(0, Math.min(1, fraction));
        ctx.arc(width / 2, height / 2, r, -Math.PI / 2, -Math.PI / 2 + 2 * Math.PI * f);
        ctx.stroke();
    }
}
