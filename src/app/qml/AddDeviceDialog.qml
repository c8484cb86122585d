import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Dovrel

// "Add another device": the group key as a QR code on white and as text, with a button
// that copies it.
Popup {
    id: dialog
    objectName: "addDeviceDialog"

    // The key's QR payload, taken once when the dialog opens.
    property string payload

    // "Copy key" was tapped with this payload; the dialog has closed.
    signal copyKey(string payload)

    function openWith(keyPayload) {
        payload = keyPayload;
        open();
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 40 : 360, 380)
    modal: true
    focus: true
    padding: 22
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    background: Rectangle {
        radius: 20
        color: Ck.palette.dialogSurface
        border.color: Ck.palette.border
        border.width: 1
    }

    contentItem: ColumnLayout {
        Accessible.role: Accessible.Dialog
        Accessible.name: "Add another device"
        spacing: 0
        StyledText {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "Add another device"
            textStyle: Ct.title(22, Ck.palette.ink)
        }
        StyledText {
            Layout.fillWidth: true
            Layout.topMargin: 6
            wrapMode: Text.Wrap
            text: "Scan this on your other device, or paste the key:"
            textStyle: Ct.body(Ck.palette.textMuted, 14)
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 16
            implicitWidth: 196
            implicitHeight: 196
            // White in both palettes: scanners want dark modules on a light ground.
            color: "white"
            radius: 12
            QrCode {
                objectName: "qrCode"
                anchors.fill: parent
                anchors.margins: 6
                text: dialog.payload
                Accessible.role: Accessible.Graphic
                Accessible.name: "qr code"
            }
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 16
            implicitHeight: keyText.implicitHeight + 20
            radius: 10
            color: Ck.palette.surface
            border.color: Ck.palette.border
            border.width: 1
            StyledText {
                id: keyText
                objectName: "keyText"
                Accessible.name: "Group key"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.margins: 12
                wrapMode: Text.WrapAnywhere
                text: dialog.payload
                textStyle: Ct.mono(Ck.palette.textMuted, 12.5)
            }
        }
        IconLabelButton {
            objectName: "copyKeyButton"
            Layout.fillWidth: true
            Layout.topMargin: 16
            iconName: "copy"
            label: "Copy key"
            fillColor: Ck.palette.accent
            contentColor: Ck.palette.isDark ? Ck.palette.background : Ck.onAccent
            onTapped: {
                const payload = dialog.payload;
                dialog.close();
                dialog.copyKey(payload);
            }
        }
    }
}
