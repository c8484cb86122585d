import QtQuick
import QtQuick.Layouts
import Dovrel

// Rows stacked on a rounded card in the surface colour, outlined in the border colour.
Item {
    id: card

    default property alias rows: column.data

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 2

    Rectangle {
        anchors.fill: parent
        radius: 14
        color: Ck.palette.surface
    }
    ColumnLayout {
        id: column
        x: 1
        y: 1
        width: parent.width - 2
        spacing: 0
        clip: true
    }
    // The outline above the rows, so that press feedback stays inside it.
    Rectangle {
        anchors.fill: parent
        radius: 14
        color: "transparent"
        border.color: Ck.palette.border
        border.width: 1
    }
}
