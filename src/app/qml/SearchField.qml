import QtQuick
import QtQuick.Controls.Basic
import Dovrel

// The search field over the history: what is typed goes to the body state, which filters
// the list. Escape clears and closes it; the close button does the same.
Rectangle {
    id: bar

    required property HomeBodyState bodyState
    readonly property alias field: input

    // Escape was pressed or the close button tapped: the list takes the focus back.
    signal closed()

    implicitHeight: 44
    radius: 12
    color: Ck.palette.surface
    border.color: input.activeFocus ? Ck.palette.accent : Ck.palette.border
    border.width: 1

    TextField {
        id: input
        objectName: "searchField"
        anchors.left: parent.left
        anchors.right: closeButton.left
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 6
        placeholderText: "Search clips"
        placeholderTextColor: Ck.palette.textFaint
        color: Ck.palette.ink
        font: Ct.body(Ck.palette.ink, 14).font
        selectByMouse: true
        background: null
        Accessible.name: "Search clips"
        text: bar.bodyState.searchText
        onTextEdited: bar.bodyState.searchText = text
        Keys.onEscapePressed: event => {
            bar.bodyState.closeSearch();
            bar.closed();
            event.accepted = true;
        }
        // Down moves into the list, as from any field over a list.
        Keys.onDownPressed: event => {
            bar.closed();
            event.accepted = true;
        }
    }

    IconAction {
        id: closeButton
        objectName: "searchClose"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        iconName: "close"
        tooltip: "Close search"
        iconColor: Ck.palette.textMuted
        onTapped: {
            bar.bodyState.closeSearch();
            bar.closed();
        }
    }
}
