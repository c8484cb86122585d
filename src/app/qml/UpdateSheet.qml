import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import Dovrel

// The update sheet: a release's notes and its install with live progress, rising from
// the bottom edge over the current screen. Swiping it down, tapping outside or Escape
// close it; an install it started runs on.
Drawer {
    id: sheet
    objectName: "updateSheet"

    property UpdateController controller
    property var release
    // Made for one showing: gone once closed.
    property bool destroyOnClose: false
    readonly property UpdateSheetModel model: sheetModel

    parent: T.Overlay.overlay
    edge: Qt.BottomEdge
    modal: true
    // Opened by the program, never by a swipe from the edge.
    dragMargin: 0
    width: parent ? parent.width : 0
    height: Math.min(body.implicitHeight, (parent ? parent.height : 0) - 48)
    padding: 0
    onClosed: if (destroyOnClose) destroy()

    UpdateSheetModel {
        id: sheetModel
        controller: sheet.controller
        release: sheet.release
        onHandedOver: sheet.close()
    }

    background: Rectangle {
        color: Ck.palette.background
        radius: 18
        // Square corners at the bottom edge.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }
    }

    contentItem: ColumnLayout {
        id: body
        spacing: 0

        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 10
            implicitWidth: 36
            implicitHeight: 4
            radius: 2
            color: Ck.palette.borderStrong
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 18
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            spacing: 10
            SvgIcon {
                Layout.alignment: Qt.AlignVCenter
                name: "system-update"
                color: Ck.palette.accent
                size: 24
            }
            StyledText {
                objectName: "sheetTitle"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: sheet.release ? sheet.release.title : ""
                textStyle: Ct.title(24, Ck.palette.ink)
            }
        }
        StyledText {
            objectName: "sheetVersion"
            Layout.fillWidth: true
            Layout.topMargin: 4
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            text: "Version " + (sheet.release ? sheet.release.version : "")
            textStyle: Ct.body(Ck.palette.textFaint, 13)
        }
        Flickable {
            id: notesArea
            objectName: "notesArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: notes.implicitHeight > 0 ? 18 : 0
            Layout.preferredHeight: notes.implicitHeight
            Layout.minimumHeight: Math.min(notes.implicitHeight, 60)
            contentWidth: width
            contentHeight: notes.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: notes
                x: 24
                width: notesArea.width - 48
                spacing: 18
                UpdateSection {
                    objectName: "featuresSection"
                    Layout.fillWidth: true
                    title: "New Features"
                    notes: sheet.release ? sheet.release.features : []
                }
                UpdateSection {
                    objectName: "improvementsSection"
                    Layout.fillWidth: true
                    title: "New Improvements"
                    notes: sheet.release ? sheet.release.improvements : []
                }
                UpdateSection {
                    objectName: "fixesSection"
                    Layout.fillWidth: true
                    title: "Bug Fixes"
                    notes: sheet.release ? sheet.release.fixes : []
                }
            }
        }
        StyledText {
            objectName: "sheetError"
            Layout.fillWidth: true
            Layout.topMargin: 16
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            visible: sheetModel.error !== ""
            wrapMode: Text.Wrap
            text: sheetModel.error
            textStyle: Ct.body(Ck.palette.danger, 14)
        }
        AbstractButton {
            id: action
            objectName: "updateButton"
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            Layout.bottomMargin: 24
            implicitHeight: 50
            enabled: !sheetModel.installing
            hoverEnabled: true
            Accessible.name: sheetModel.buttonLabel
            onClicked: sheetModel.update()
            // Enter and Return press a focused button, as Space does; so does a screen reader.
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            Accessible.onPressAction: clicked()

            background: Rectangle {
                radius: 12
                color: Ck.palette.accent
                opacity: action.enabled ? 1 : 0.6
                Rectangle {
                    anchors.fill: parent
                    radius: parent.radius
                    color: Ck.onAccent
                    opacity: action.down ? 0.14 : action.hovered && action.enabled ? 0.07 : 0
                }
            }
            contentItem: Item {
                RowLayout {
                    anchors.centerIn: parent
                    spacing: 10
                    Spinner {
                        objectName: "indeterminateProgress"
                        visible: sheetModel.installing && sheetModel.progress === 0
                        running: visible
                        color: Ck.onAccent
                        diameter: 18
                        thickness: 2.2
                    }
                    UpdateProgressRing {
                        objectName: "determinateProgress"
                        visible: sheetModel.installing && sheetModel.progress > 0
                        fraction: sheetModel.installing ? sheetModel.progress : 0
                        color: Ck.onAccent
                    }
                    StyledText {
                        objectName: "updateButtonLabel"
                        text: sheetModel.buttonLabel
                        textStyle: Ct.body(Ck.onAccent, 15, 1.4, 600)
                    }
                }
            }
        }
    }
}
