import QtQuick
import QtQuick.Window
import Dovrel

// The history with its header or selection bar, the previews and the confirmations.
// Presentation state and actions live in HomeBodyState.
Item {
    id: body
    objectName: "homeBody"

    property ClipSource source
    property alias timeSource: homeState.timeSource
    property SyncModeSetting syncMode
    readonly property alias bodyState: homeState
    readonly property alias confirmDialog: confirmDialog
    readonly property alias textPreview: textPreview
    readonly property alias imagePreview: imagePreview
    readonly property alias list: list
    readonly property alias searchField: searchField
    // Where the update banner goes.
    readonly property alias updateBannerSlot: updateBannerSlot

    // On screen: shown, in a window that is exposed (neither hidden in the tray,
    // minimised nor unmapped by the desktop, as on another workspace).
    readonly property bool seen: visible && exposure.exposed

    signal addDevice()
    signal openSettings()
    // Unpairing was asked for and confirmed.
    signal unpair()
    signal notice(string text)

    // Keyboard: Ctrl+, opens the settings; in selection mode Ctrl+A selects every clip
    // and Escape ends the mode. Open dialogs and sheets take their keys first.
    Shortcut {
        sequence: "Ctrl+,"
        enabled: body.visible
        onActivated: body.openSettings()
    }
    Shortcut {
        sequence: StandardKey.SelectAll
        enabled: body.visible && homeState.selecting
        onActivated: homeState.selectAll()
    }
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: body.visible && homeState.selecting
        onActivated: homeState.exitSelection()
    }

    // Ctrl+F opens the search and puts the cursor in it; typing while the list has the
    // focus does too (HistoryList.typed).
    Shortcut {
        sequences: [StandardKey.Find]
        enabled: body.visible && homeState.hasItems
        onActivated: body.focusSearch()
    }

    function focusSearch() {
        homeState.openSearch();
        searchField.field.forceActiveFocus();
        searchField.field.selectAll();
    }

    WindowExposure {
        id: exposure
    }

    HomeBodyState {
        id: homeState
        objectName: "homeBodyState"
        source: body.source
        shown: body.seen
        onNotice: text => body.notice(text)
        onUnpairConfirmed: body.unpair()
        matchColor: Ck.palette.accent
    }

    EmptyHistory {
        objectName: "emptyHistory"
        anchors.fill: parent
        anchors.topMargin: header.height
        visible: !homeState.hasItems && !homeState.hasPinned
    }

    HistoryList {
        id: list
        objectName: "historyList"
        anchors.fill: parent
        visible: homeState.hasItems || homeState.hasPinned
        bodyState: homeState
        // The header is taller than the selection bar, so an inset of its height keeps
        // the first row below either bar, and the list does not jump between modes.
        topInset: header.height + 4 + (searchField.visible ? searchField.height + 14 : 0)
                  + (progressStrip.visible ? progressStrip.height + 8 : 0)
        onTyped: text => {
            homeState.searchText = homeState.searchText + text;
            searchField.field.forceActiveFocus();
            searchField.field.cursorPosition = searchField.field.length;
        }
    }

    StyledText {
        objectName: "noMatchesText"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: searchField.bottom
        anchors.topMargin: 40
        anchors.margins: 48
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: homeState.noMatches
        text: "No clips match"
        textStyle: Ct.body(Ck.palette.textFaint, 14)
    }

    GlassHeader {
        id: header
        objectName: "homeHeader"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: !homeState.selecting
        behind: list
        reconnecting: homeState.reconnecting
        syncStatus: body.syncMode ? body.syncMode.status : "Synced"
        paused: !!body.syncMode && body.syncMode.paused
        waitingText: homeState.waitingText
        hasItems: homeState.hasItems
        multiDevice: homeState.multiDevice
        allCollapsed: homeState.allCollapsed
        onToggleAll: homeState.toggleAllDevices()
        onAddDevice: body.addDevice()
        onOpenSettings: body.openSettings()
        onUnpair: homeState.unpair()
        onClearAll: homeState.clearAll()
    }

    SearchField {
        id: searchField
        objectName: "searchBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: header.bottom
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 8
        visible: homeState.searching && homeState.hasItems
        bodyState: homeState
        onClosed: list.forceActiveFocus()
    }

    // A large clip that no card holds yet (a copy made here on its way to the relay, a
    // clip still arriving) shows its progress above the list.
    Rectangle {
        id: progressStrip
        objectName: "progressStrip"
        readonly property ClipProgressModel progress: body.source ? body.source.progress : null
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: searchField.visible ? searchField.bottom : header.bottom
        anchors.leftMargin: 14
        anchors.rightMargin: 14
        anchors.topMargin: 8
        visible: homeState.progressOffCard && progress !== null
        height: stripLine.implicitHeight + 24
        radius: 14
        color: Ck.palette.surface
        border.color: Ck.palette.border
        border.width: 1
        ProgressLine {
            id: stripLine
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            text: progressStrip.progress ? progressStrip.progress.text : ""
            fraction: progressStrip.progress ? progressStrip.progress.fraction : 0
            indeterminate: progressStrip.progress !== null && progressStrip.progress.indeterminate
        }
    }

    SelectionBar {
        id: selectionBar
        objectName: "selectionBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: homeState.selecting
        count: homeState.selectedCount
        onCancel: homeState.exitSelection()
        onSelectAll: homeState.selectAll()
        onDeleteSelected: homeState.deleteSelected()
    }

    UpdateBannerSlot {
        id: updateBannerSlot
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }

    ConfirmDialog {
        id: confirmDialog
        bodyState: homeState
    }

    TextPreview {
        id: textPreview
        bodyState: homeState
    }

    ImagePreview {
        id: imagePreview
        bodyState: homeState
    }
}
