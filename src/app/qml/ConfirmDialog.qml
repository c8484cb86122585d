import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Dovrel

// Asks before deleting several clips, clearing or unpairing, for the body state's open
// confirmation. Only the confirm button confirms; "Cancel", a tap outside or Escape
// cancel.
Popup {
    id: dialog
    objectName: "confirmDialog"

    required property HomeBodyState bodyState

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 48 : 340, 360)
    modal: true
    focus: true
    dim: true
    padding: 22
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    visible: bodyState.confirming
    onClosed: bodyState.answerConfirmation(false)

    background: Rectangle {
        radius: 20
        color: Ck.palette.dialogSurface
        border.color: Ck.palette.border
        border.width: 1
    }

    contentItem: ColumnLayout {
        // Read as a dialog named by its question.
        Accessible.role: Accessible.Dialog
        Accessible.name: dialog.bodyState.confirmTitle
        Accessible.description: dialog.bodyState.confirmMessage
        spacing: 0
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: 48
            implicitHeight: 48
            radius: 24
            color: Qt.rgba(Ck.palette.danger.r, Ck.palette.danger.g, Ck.palette.danger.b, 0.12)
            SvgIcon {
                anchors.centerIn: parent
                name: dialog.bodyState.confirmIcon || "delete"
                color: Ck.palette.danger
                size: 22
            }
        }
        StyledText {
            objectName: "confirmTitle"
            Layout.fillWidth: true
            Layout.topMargin: 14
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: dialog.bodyState.confirmTitle
            textStyle: Ct.title(22, Ck.palette.ink)
        }
        StyledText {
            objectName: "confirmMessage"
            Layout.fillWidth: true
            Layout.topMargin: 8
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: dialog.bodyState.confirmMessage
            textStyle: Ct.body(Ck.palette.textMuted, 14)
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 22
            spacing: 8
            Item {
                Layout.fillWidth: true
            }
            AbstractButton {
                id: cancelButton
                objectName: "cancelButton"
                implicitHeight: 42
                implicitWidth: cancelLabel.implicitWidth + 32
                hoverEnabled: true
                Accessible.name: "Cancel"
                onClicked: dialog.bodyState.answerConfirmation(false)
                // Enter and Return press a focused button, as Space does; so does a screen reader.
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                Accessible.onPressAction: clicked()
                background: Rectangle {
                    radius: 12
                    color: Ck.palette.ink
                    opacity: cancelButton.down ? 0.1 : cancelButton.hovered ? 0.05 : 0
                }
                contentItem: Item {
                    StyledText {
                        id: cancelLabel
                        anchors.centerIn: parent
                        text: "Cancel"
                        textStyle: Ct.body(Ck.palette.ink, 15, 1.4, 500)
                    }
                }
            }
            AbstractButton {
                id: confirmButton
                objectName: "confirmButton"
                implicitHeight: 42
                implicitWidth: confirmLabel.implicitWidth + 36
                hoverEnabled: true
                Accessible.name: dialog.bodyState.confirmLabel
                onClicked: dialog.bodyState.answerConfirmation(true)
                // Enter and Return press a focused button, as Space does; so does a screen reader.
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                Accessible.onPressAction: clicked()
                background: Rectangle {
                    radius: 12
                    color: Ck.palette.danger
                    Rectangle {
                        anchors.fill: parent
                        radius: parent.radius
                        color: Ck.onAccent
                        opacity: confirmButton.down ? 0.14 : confirmButton.hovered ? 0.07 : 0
                    }
                }
                contentItem: Item {
                    StyledText {
                        id: confirmLabel
                        anchors.centerIn: parent
                        text: dialog.bodyState.confirmLabel
                        textStyle: Ct.body(Ck.onAccent, 15, 1.4, 600)
                    }
                }
            }
        }
        // The second answer on a line of its own, under the first: both labels are long.
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 8
            visible: dialog.bodyState.confirmAltLabel !== ""
            Item {
                Layout.fillWidth: true
            }
            AbstractButton {
                id: confirmAltButton
                objectName: "confirmAltButton"
                implicitHeight: 42
                implicitWidth: confirmAltLabel.implicitWidth + 36
                hoverEnabled: true
                Accessible.name: dialog.bodyState.confirmAltLabel
                onClicked: dialog.bodyState.answerConfirmationAlt()
                // Enter and Return press a focused button, as Space does; so does a screen reader.
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                Accessible.onPressAction: clicked()
                background: Rectangle {
                    radius: 12
                    color: Ck.palette.danger
                    Rectangle {
                        anchors.fill: parent
                        radius: parent.radius
                        color: Ck.onAccent
                        opacity: confirmAltButton.down ? 0.14 : confirmAltButton.hovered ? 0.07 : 0
                    }
                }
                contentItem: Item {
                    StyledText {
                        id: confirmAltLabel
                        anchors.centerIn: parent
                        text: dialog.bodyState.confirmAltLabel
                        textStyle: Ct.body(Ck.onAccent, 15, 1.4, 600)
                    }
                }
            }
        }
    }
}
