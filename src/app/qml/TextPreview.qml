import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Dovrel

// The sheet that shows a text clip whole: it rises from the bottom, never taller than
// 72% of the window, and offers "Copy" and delete. Both close the sheet first.
Popup {
    id: sheet
    objectName: "textPreview"

    required property HomeBodyState bodyState
    readonly property real maxHeight: (parent ? parent.height : 600) * 0.72

    parent: T.Overlay.overlay
    x: 0
    y: parent ? parent.height - height : 0
    width: parent ? parent.width : 400
    height: Math.min(maxHeight, column.implicitHeight + topPadding + bottomPadding)
    modal: true
    focus: true
    padding: 18
    topPadding: 10
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    visible: bodyState.preview.open && !bodyState.preview.isImage
    onClosed: bodyState.closePreview()

    // Back (Alt+Left) closes it too, as Escape does; both also leave the settings page.
    Shortcut {
        sequences: [StandardKey.Back]
        enabled: sheet.opened
        onActivated: sheet.close()
    }

    enter: Transition {
        NumberAnimation {
            property: "y"
            from: sheet.parent ? sheet.parent.height : 0
            duration: 220
            easing.type: Easing.OutCubic
        }
    }
    exit: Transition {
        NumberAnimation {
            property: "opacity"
            to: 0
            duration: 120
        }
    }

    background: Rectangle {
        color: Ck.palette.dialogSurface
        radius: 22
        // Square bottom corners: only the top ones are rounded.
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: parent.radius
            color: parent.color
        }
    }

    contentItem: ColumnLayout {
        id: column
        Accessible.role: Accessible.Dialog
        Accessible.name: "Text clip"
        spacing: 0

        // The handle; dragging it down dismisses the sheet.
        Item {
            Layout.fillWidth: true
            implicitHeight: 22
            Rectangle {
                anchors.centerIn: parent
                width: 40
                height: 4
                radius: 2
                color: Ck.palette.borderStrong
            }
            DragHandler {
                target: null
                xAxis.enabled: false
                onActiveChanged: if (!active && translation.y > 60) sheet.close()
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 6
            StyledText {
                text: "TEXT"
                textStyle: {
                    const style = Ct.sectionLabel();
                    style.color = Ck.palette.textFaint;
                    return style;
                }
            }
            StyledText {
                objectName: "previewMeta"
                Layout.fillWidth: true
                text: sheet.bodyState.preview.meta
                elide: Text.ElideRight
                maximumLineCount: 1
                textStyle: Ct.mono(Ck.palette.textFaint, 11.5)
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.topMargin: 12
            Layout.preferredHeight: textArea.implicitHeight + 2
            radius: 12
            color: Ck.palette.surface
            border.color: Ck.palette.border
            border.width: 1
            clip: true

            Flickable {
                id: scroller
                objectName: "previewScroller"
                anchors.fill: parent
                anchors.margins: 1
                contentWidth: width
                contentHeight: textArea.implicitHeight
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

                TextEdit {
                    id: textArea
                    objectName: "previewText"
                    Accessible.name: "Clip text"
                    width: scroller.width
                    padding: 14
                    readOnly: true
                    selectByMouse: true
                    persistentSelection: true
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    text: sheet.bodyState.preview.text
                    font: Ct.body(Ck.palette.ink, 15).font
                    color: Ck.palette.ink
                    selectionColor: Ck.scheme.primaryContainer
                    selectedTextColor: Ck.palette.ink

                    // The usual selection menu of the desktop.
                    TapHandler {
                        acceptedButtons: Qt.RightButton
                        onTapped: selectionMenu.popup()
                    }
                    Menu {
                        id: selectionMenu
                        MenuItem {
                            text: "Copy"
                            enabled: textArea.selectedText !== ""
                            onTriggered: textArea.copy()
                        }
                        MenuItem {
                            text: "Select all"
                            onTriggered: textArea.selectAll()
                        }
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 14
            spacing: 10
            IconLabelButton {
                objectName: "previewCopy"
                Layout.fillWidth: true
                iconName: "copy"
                label: "Copy"
                fillColor: Ck.palette.accent
                contentColor: Ck.palette.isDark ? Ck.palette.background : Ck.onAccent
                onTapped: sheet.bodyState.copyPreview()
            }
            SquareIconButton {
                objectName: "previewDelete"
                iconName: "delete"
                iconColor: Ck.palette.danger
                borderColor: Qt.rgba(Ck.palette.danger.r, Ck.palette.danger.g,
                                     Ck.palette.danger.b, 0.3)
                fill: Ck.palette.surface
                Accessible.name: "Delete"
                onTapped: sheet.bodyState.deletePreview()
            }
        }
    }
}
