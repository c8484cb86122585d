import QtQuick
import QtQuick.Layouts
import Dovrel

// Replaces the header in selection mode: the number selected, "Select all" and
// "Delete selected", on the accent colour with the fixed onAccent for content.
Rectangle {
    id: bar

    property int count: 0

    signal cancel()
    signal selectAll()
    signal deleteSelected()

    implicitHeight: 60
    height: implicitHeight
    color: Ck.palette.accent

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 4

        IconAction {
            objectName: "cancelSelectionButton"
            iconName: "close"
            tooltip: "Cancel"
            iconColor: Ck.onAccent
            onTapped: bar.cancel()
        }
        StyledText {
            objectName: "selectionCount"
            Layout.fillWidth: true
            Layout.leftMargin: 6
            text: bar.count + " selected"
            elide: Text.ElideRight
            textStyle: Ct.body(Ck.onAccent, 16, 1.3, 500)
        }
        IconAction {
            objectName: "selectAllButton"
            iconName: "done_all"
            tooltip: "Select all"
            iconColor: Ck.onAccent
            onTapped: bar.selectAll()
        }
        IconAction {
            objectName: "deleteSelectedButton"
            iconName: "delete"
            tooltip: "Delete selected"
            iconColor: Ck.onAccent
            inactiveColor: Qt.rgba(Ck.onAccent.r, Ck.onAccent.g, Ck.onAccent.b, 0.4)
            active: bar.count > 0
            onTapped: bar.deleteSelected()
        }
    }
}
