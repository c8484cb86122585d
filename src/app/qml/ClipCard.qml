import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Dovrel

// One clip of the history. Tap, long press, right click and the copy and delete buttons
// report back; outside selection mode the card can be swiped from its end side to delete
// the clip. The swipe never removes the card: it springs back, and the card leaves the
// list when the history no longer holds its clip.
Item {
    id: card

    property string hash
    property string title
    // While searching: the title as styled text with its matches highlighted, made from
    // the clip's text escaped (HistoryListModel), so nothing in the clip reads as markup.
    property string titleMarkup
    property bool mono: false
    property string meta
    // The thumbnail's image URL; empty for a text clip or an image without bytes.
    property string thumbnail
    property bool selected: false
    property bool selecting: false
    // Why a copy made here was not sent; the card then offers to send it.
    property string notSent
    // A clip of files saved on this device: the card offers to show their folder.
    property bool canOpenFolder: false
    // The clip is pinned (this card may be in the pinned group or in the history).
    property bool pinned: false
    // While the clip is sealed, sent or opened: the stage's words and how far it has come.
    property string progressText
    property real progressFraction: 0
    property bool progressIndeterminate: false
    // Fraction of the width past which a released swipe deletes.
    readonly property real threshold: 0.4
    readonly property bool mirrored: LayoutMirroring.enabled
    // How far the card has been pulled towards its start side, in pixels.
    readonly property real pulled: mirrored ? frame.x : -frame.x
    readonly property bool pastThreshold: pulled >= width * threshold
    readonly property alias swiping: dragArea.swiping
    // The pointer is over the card: its delete button shows (as it does with focus).
    readonly property alias hovered: hover.hovered

    signal tapped()
    signal longPressed()
    signal copy()
    signal send()
    signal openFolder()
    signal swipedAway()
    signal thresholdCrossed()
    // The Delete key on the focused card.
    signal deleteRequested()
    // The card's delete button.
    signal deleteTapped()
    // The context menu is wanted at this point of the card (right click, the Menu key,
    // Shift+F10).
    signal menuRequested(real x, real y)
    // The pin button, or Ctrl+P on the focused card: pin, or unpin a pinned clip.
    signal pinToggled()

    implicitHeight: frame.height + 8
    height: implicitHeight

    // By keyboard: Tab reaches the card, Enter or Space does what a tap does, Delete
    // deletes, the Menu key or Shift+F10 opens the context menu. Screen readers read the clip and its meta line, and
    // press the card to open it (or, selecting, to select it).
    activeFocusOnTab: true
    Accessible.role: Accessible.Button
    Accessible.name: card.title
    Accessible.description: card.meta
    Accessible.focusable: true
    Accessible.selectable: card.selecting
    Accessible.selected: card.selected
    Accessible.onPressAction: card.tapped()
    Keys.onReturnPressed: card.tapped()
    Keys.onEnterPressed: card.tapped()
    Keys.onSpacePressed: card.tapped()
    Keys.onDeletePressed: card.deleteRequested()
    Keys.onPressed: event => {
        if (event.key === Qt.Key_P && (event.modifiers & Qt.ControlModifier)) {
            event.accepted = true;
            card.pinToggled();
            return;
        }
        if (event.key === Qt.Key_Menu
                || (event.key === Qt.Key_F10 && (event.modifiers & Qt.ShiftModifier))) {
            event.accepted = true;
            card.menuRequested(card.width / 2, frame.height / 2);
        }
    }

    HoverHandler {
        id: hover
    }

    onPastThresholdChanged: if (dragArea.swiping && !dragArea.releasing) card.thresholdCrossed()

    // Behind the card while it is pulled: the delete panel. Built only then, as every
    // card the list keeps ready would otherwise hold a panel nobody sees.
    Loader {
        active: card.pulled > 0
        sourceComponent: Rectangle {
            objectName: "deletePanel"
            width: card.width
            height: frame.height
            radius: frame.radius
            color: Ck.palette.danger
            SvgIcon {
                anchors.right: parent.right
                anchors.rightMargin: 22
                anchors.verticalCenter: parent.verticalCenter
                name: "delete"
                color: Ck.onAccent
                size: 22
            }
        }
    }

    // A faint shadow under the card, in the light palette only.
    Rectangle {
        x: frame.x
        y: 1.5
        width: frame.width
        height: frame.height
        radius: frame.radius
        visible: !Ck.palette.isDark && !card.selected
        color: Ck.palette.ink
        opacity: 0.05
    }

    Rectangle {
        id: frame
        objectName: "cardFrame"
        width: card.width
        height: Math.max(64, content.implicitHeight + 24)
        radius: 14
        color: card.selected ? Ck.palette.selectedSurface : Ck.palette.surface
        border.color: card.selected || card.activeFocus ? Ck.palette.accent : Ck.palette.border
        border.width: card.activeFocus ? 2 : card.selected ? 1.5 : 1

        Behavior on x {
            enabled: !dragArea.swiping || dragArea.releasing
            NumberAnimation {
                duration: 220
                easing.type: Easing.OutBack
            }
        }

        MouseArea {
            id: dragArea
            objectName: "cardArea"
            anchors.fill: parent
            readonly property bool swiping: drag.active
            // Set while a released card is sent back, which is no crossing by the user.
            property bool releasing: false
            pressAndHoldInterval: 450
            drag.target: card.selecting ? null : frame
            drag.axis: Drag.XAxis
            drag.minimumX: card.mirrored ? 0 : -card.width
            drag.maximumX: card.mirrored ? card.width : 0
            onClicked: card.tapped()
            onPressAndHold: if (!drag.active) card.longPressed()
            onReleased: {
                releasing = true;
                if (card.pastThreshold)
                    card.swipedAway();
                frame.x = 0;
                releasing = false;
            }
            onCanceled: frame.x = 0
        }
        // The drag area takes the left button only: a right click opens the menu.
        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: eventPoint => card.menuRequested(eventPoint.position.x,
                                                       eventPoint.position.y)
        }

        RowLayout {
            id: content
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 14
            anchors.rightMargin: 12
            spacing: 12

            // Built in selection mode only, like the delete panel.
            Loader {
                active: card.selecting
                visible: active
                sourceComponent: CheckMark {
                    objectName: "checkMark"
                    marked: card.selected
                }
            }
            Rectangle {
                objectName: "thumbnail"
                visible: card.thumbnail !== ""
                implicitWidth: 44
                implicitHeight: 44
                radius: 8
                color: Ck.palette.border
                clip: true
                Image {
                    objectName: "thumbnailImage"
                    anchors.fill: parent
                    source: card.thumbnail
                    asynchronous: true
                    fillMode: Image.PreserveAspectCrop
                    smooth: true
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                StyledText {
                    objectName: "cardTitle"
                    Layout.fillWidth: true
                    text: card.titleMarkup !== "" ? card.titleMarkup : card.title
                    textFormat: card.titleMarkup !== "" ? Text.StyledText : Text.PlainText
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    elide: Text.ElideRight
                    textStyle: card.mono ? Ct.mono(Ck.palette.ink, 13.5)
                                         : Ct.body(Ck.palette.ink, 14.5)
                }
                StyledText {
                    objectName: "cardMeta"
                    Layout.fillWidth: true
                    text: card.meta
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textStyle: Ct.mono(Ck.palette.textFaint, 11.5)
                }
                // Built only while the clip is worked on, like the delete panel.
                Loader {
                    Layout.fillWidth: true
                    active: card.progressText !== ""
                    visible: active
                    sourceComponent: ProgressLine {
                        objectName: "cardProgress"
                        text: card.progressText
                        fraction: card.progressFraction
                        indeterminate: card.progressIndeterminate
                    }
                }
                // Built only for files saved here, like the delete panel.
                Loader {
                    active: card.canOpenFolder && !card.selecting
                    visible: active
                    sourceComponent: AbstractButton {
                        id: openFolderButton
                        objectName: "openFolderButton"
                        implicitWidth: openFolderLabel.implicitWidth + 28
                        implicitHeight: 30
                        hoverEnabled: true
                        Accessible.name: "Open folder"
                        Accessible.description: card.title
                        onClicked: card.openFolder()
                        Keys.onReturnPressed: card.openFolder()
                        Keys.onEnterPressed: card.openFolder()
                        Accessible.onPressAction: card.openFolder()
                        FocusRing {
                            radius: height / 2 + 2
                        }
                        background: Rectangle {
                            radius: height / 2
                            color: openFolderButton.down ? Ck.palette.border : "transparent"
                            border.color: Ck.palette.border
                            border.width: 1
                        }
                        contentItem: Item {
                            StyledText {
                                id: openFolderLabel
                                anchors.centerIn: parent
                                text: "Open folder"
                                textStyle: Ct.body(Ck.palette.accent, 13, 1.2, 600)
                            }
                        }
                    }
                }
                // Built only for a copy held back here, like the delete panel.
                Loader {
                    Layout.fillWidth: true
                    active: card.notSent !== ""
                    visible: active
                    sourceComponent: RowLayout {
                        spacing: 10
                        StyledText {
                            objectName: "cardNotSent"
                            Layout.fillWidth: true
                            text: card.notSent
                            wrapMode: Text.Wrap
                            textStyle: Ct.body(Ck.palette.danger, 12.5)
                        }
                        AbstractButton {
                            id: sendButton
                            objectName: "sendButton"
                            visible: !card.selecting
                            implicitWidth: sendLabel.implicitWidth + 28
                            implicitHeight: 30
                            hoverEnabled: true
                            Accessible.name: "Send"
                            Accessible.description: card.notSent
                            onClicked: card.send()
                            Keys.onReturnPressed: card.send()
                            Keys.onEnterPressed: card.send()
                            Accessible.onPressAction: card.send()
                            FocusRing {
                                radius: height / 2 + 2
                            }
                            background: Rectangle {
                                radius: height / 2
                                color: Ck.palette.accent
                                opacity: sendButton.down ? 0.8 : 1
                            }
                            contentItem: Item {
                                StyledText {
                                    id: sendLabel
                                    anchors.centerIn: parent
                                    text: "Send"
                                    textStyle: Ct.body(Ck.onAccent, 13, 1.2, 600)
                                }
                            }
                        }
                    }
                }
            }
            AbstractButton {
                objectName: "copyButton"
                visible: !card.selecting
                implicitWidth: 34
                implicitHeight: 34
                hoverEnabled: true
                Accessible.name: "Copy"
                // Which clip, for a screen reader moving from button to button.
                Accessible.description: card.title
                onClicked: card.copy()
                Keys.onReturnPressed: card.copy()
                Keys.onEnterPressed: card.copy()
                Accessible.onPressAction: card.copy()
                FocusRing {
                    radius: width / 2 + 2
                }
                background: Rectangle {
                    radius: width / 2
                    color: parent.down ? Ck.palette.border : "transparent"
                    border.color: Ck.palette.border
                    border.width: 1
                }
                contentItem: Item {
                    SvgIcon {
                        anchors.centerIn: parent
                        name: "copy"
                        color: Ck.palette.accent
                        size: 16
                    }
                }
            }
            // Always shown on a pinned clip, so a pin can be seen at a glance; on the
            // others, as the delete button is.
            AbstractButton {
                id: pinButton
                objectName: "pinButton"
                visible: !card.selecting
                readonly property bool shown: card.pinned || card.hovered || card.activeFocus
                                              || activeFocus
                opacity: shown ? 1 : 0
                implicitWidth: 34
                implicitHeight: 34
                hoverEnabled: true
                Accessible.name: card.pinned ? "Unpin" : "Pin"
                Accessible.description: card.title
                onClicked: card.pinToggled()
                Keys.onReturnPressed: card.pinToggled()
                Keys.onEnterPressed: card.pinToggled()
                Accessible.onPressAction: card.pinToggled()
                FocusRing {
                    radius: width / 2 + 2
                }
                background: Rectangle {
                    radius: width / 2
                    color: card.pinned ? Ck.palette.selectedSurface
                                       : parent.down ? Ck.palette.border : "transparent"
                    border.color: card.pinned ? Ck.palette.accent : Ck.palette.border
                    border.width: 1
                }
                contentItem: Item {
                    SvgIcon {
                        anchors.centerIn: parent
                        name: "pin"
                        color: Ck.palette.accent
                        size: 16
                    }
                }
            }
            // Shown while the pointer is over the card or the card or button has the
            // focus; it keeps its place otherwise, so the text does not move under it.
            AbstractButton {
                id: deleteButton
                objectName: "deleteButton"
                visible: !card.selecting
                readonly property bool shown: card.hovered || card.activeFocus || activeFocus
                opacity: shown ? 1 : 0
                implicitWidth: 34
                implicitHeight: 34
                hoverEnabled: true
                Accessible.name: "Delete"
                Accessible.description: card.title
                onClicked: card.deleteTapped()
                Keys.onReturnPressed: card.deleteTapped()
                Keys.onEnterPressed: card.deleteTapped()
                Accessible.onPressAction: card.deleteTapped()
                FocusRing {
                    radius: width / 2 + 2
                }
                background: Rectangle {
                    radius: width / 2
                    color: parent.down ? Ck.palette.border : "transparent"
                    border.color: Ck.palette.border
                    border.width: 1
                }
                contentItem: Item {
                    SvgIcon {
                        anchors.centerIn: parent
                        name: "delete"
                        color: Ck.palette.danger
                        size: 16
                    }
                }
            }
        }
    }
}
