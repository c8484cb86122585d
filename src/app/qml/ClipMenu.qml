import QtQuick
import QtQuick.Controls.Basic
import Dovrel

// A card's context menu (right click, the Menu key or Shift+F10): the card's actions in
// one place. Deleting from here deletes that one clip at once, as the card's own delete
// button and its swipe do.
Menu {
    id: menu
    objectName: "clipMenu"

    required property HomeBodyState bodyState
    // The clip the menu was opened for.
    property string hash
    readonly property bool selected: bodyState.selected.indexOf(hash) >= 0

    // Opens the menu for the card's clip at a point of the card.
    function openFor(card, x, y) {
        hash = card.hash;
        popup(card, x, y);
    }

    component Entry: MenuItem {
        id: entry
        property color textColor: Ck.palette.ink
        implicitWidth: 200
        implicitHeight: 40
        leftPadding: 16
        rightPadding: 16
        Accessible.name: text
        contentItem: StyledText {
            text: entry.text
            verticalAlignment: Text.AlignVCenter
            textStyle: Ct.body(entry.textColor, 14)
        }
        background: Rectangle {
            color: entry.highlighted ? Ck.palette.selectedSurface : "transparent"
            radius: 8
        }
    }

    topPadding: 6
    bottomPadding: 6
    leftPadding: 6
    rightPadding: 6
    background: Rectangle {
        implicitWidth: 200
        radius: 12
        color: Ck.palette.dialogSurface
        border.color: Ck.palette.border
        border.width: 1
    }

    Entry {
        objectName: "menuCopy"
        text: "Copy"
        onTriggered: menu.bodyState.copy(menu.hash)
    }
    Entry {
        objectName: "menuOpen"
        text: "Open"
        onTriggered: menu.bodyState.openPreview(menu.hash)
    }
    Entry {
        objectName: "menuSelect"
        text: menu.selected ? "Unselect" : "Select"
        onTriggered: menu.bodyState.selecting ? menu.bodyState.toggle(menu.hash)
                                              : menu.bodyState.enterSelection(menu.hash)
    }
    Entry {
        objectName: "menuPin"
        text: menu.bodyState.isPinned(menu.hash) ? "Unpin" : "Pin"
        onTriggered: menu.bodyState.togglePin(menu.hash)
    }
    Entry {
        objectName: "menuDelete"
        text: "Delete"
        textColor: Ck.palette.danger
        onTriggered: menu.bodyState.deleteOne(menu.hash)
    }
}
