import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Dovrel

// The screen of a device without a group key: generate a key and show it, or paste the
// key of another device, then pair. In the theme's palette, as every other page; the QR
// code alone stays dark on white, as scanners expect.
Rectangle {
    id: page
    objectName: "pairingPage"

    property Pairer pairer
    readonly property PairingModel model: model
    readonly property var c: Ck.palette

    color: c.background

    PairingModel {
        id: model
        pairer: page.pairer
        onNotice: text => notices.show(text)
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 64
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(parent.width - 48, 380)
            x: (parent.width - width) / 2
            // Centred in the window while it fits; from the top once it scrolls.
            y: Math.max(32, (scroller.height - implicitHeight) / 2)
            spacing: 0

            DovrelMark {
                Layout.alignment: Qt.AlignHCenter
                size: 99
                bodyHex: Ck.hex(page.c.accent)
                eyeLineHex: Ck.hex(page.c.ink)
                eyeFillHex: Ck.hex(page.c.surface)
            }
            StyledText {
                Layout.fillWidth: true
                Layout.topMargin: 20
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Pair your devices"
                textStyle: Ct.title(28, page.c.ink)
            }
            StyledText {
                Layout.fillWidth: true
                Layout.topMargin: 8
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Generate a key on your first device, then paste or scan it on the others. End-to-end encrypted — the server never sees it."
                textStyle: Ct.body(page.c.textMuted, 14)
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 28
                StyledText {
                    Layout.fillWidth: true
                    text: "GROUP KEY"
                    textStyle: {
                        const style = Ct.sectionLabel();
                        style.color = page.c.textFaint;
                        return style;
                    }
                }
                IconAction {
                    objectName: "copyButton"
                    iconName: "copy"
                    // Until the field holds a valid key the button looks inactive, and
                    // a tap says why nothing was copied.
                    tooltip: model.keyValid ? "Copy key" : "Copy key (no valid key yet)"
                    active: model.keyValid
                    iconColor: page.c.accent
                    inactiveColor: page.c.textFaint
                    onTapped: model.copyKey()
                    onRefused: model.copyKey()
                }
            }

            FontMetrics {
                id: monoMetrics
                font: Ct.mono(page.c.ink, 13).font
            }
            Flickable {
                id: fieldFrame
                Layout.fillWidth: true
                Layout.topMargin: 6
                // One line when empty, growing with the text up to three, then scrolling.
                Layout.preferredHeight: Math.min(keyField.implicitHeight,
                                                 keyField.topPadding + keyField.bottomPadding
                                                 + 3 * monoMetrics.height)
                contentHeight: keyField.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds

                TextArea.flickable: TextArea {
                    id: keyField
                    objectName: "keyField"
                    Accessible.name: "Group key"
                    // The field shows whatever was pasted: never as markup.
                    textFormat: TextEdit.PlainText
                    text: model.keyField
                    onTextChanged: model.keyField = text
                    font: monoMetrics.font
                    color: page.c.ink
                    selectionColor: Ck.scheme.primaryContainer
                    selectedTextColor: page.c.ink
                    placeholderText: "paste key…"
                    placeholderTextColor: page.c.textFaint
                    wrapMode: TextArea.WrapAnywhere
                    padding: 12
                    // A key is one line: Enter pairs, with or without Shift. A key that
                    // was wrapped onto several lines still pairs (the model drops the
                    // breaks).
                    Keys.onReturnPressed: event => {
                        event.accepted = true;
                        model.pair();
                    }
                    Keys.onEnterPressed: event => {
                        event.accepted = true;
                        model.pair();
                    }
                    background: Rectangle {
                        color: page.c.surface
                        radius: 10
                        border.color: page.c.border
                        border.width: 1
                    }
                }
            }

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 20
                visible: model.keyValid
                implicitWidth: 200
                implicitHeight: 200
                color: "white"
                radius: 12
                border.color: page.c.border
                border.width: 1

                QrCode {
                    objectName: "qrCode"
                    anchors.fill: parent
                    anchors.margins: 8
                    text: model.keyText
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "qr code"
                }
            }
            StyledText {
                Layout.fillWidth: true
                Layout.topMargin: 8
                objectName: "qrCaption"
                visible: model.keyValid
                horizontalAlignment: Text.AlignHCenter
                text: "Scan this on your other device"
                textStyle: Ct.body(page.c.textFaint, 13)
            }

            OutlinedAction {
                objectName: "generateButton"
                Layout.fillWidth: true
                Layout.topMargin: 28
                iconName: "key"
                label: "Generate a new key"
                fillColor: page.c.surface
                outlineColor: page.c.borderStrong
                iconColor: page.c.accent
                labelColor: page.c.ink
                active: !model.busy
                onTapped: model.generate()
            }
            FilledAction {
                objectName: "pairButton"
                Layout.fillWidth: true
                Layout.topMargin: 12
                label: "Pair this device"
                busy: model.busy
                onTapped: model.pair()
            }
        }
    }

    NoticeHost {
        id: notices
        objectName: "notices"
        anchors.fill: parent
        noticeColor: page.c.snackBackground
        textColor: Ck.onAccent
    }
}
