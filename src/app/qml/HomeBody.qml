import QtQuick
import Dovrel

// The history with its header or selection bar, the previews and the confirmations.
// Presentation state and actions live in HomeBodyState.
Item {
    id: body
    objectName: "homeBody"

    property ClipSource source
    property alias timeSource: state.timeSource
    readonly property alias state: state
    readonly property alias confirmDialog: confirmDialog
    readonly property alias textPreview: textPreview
    readonly property alias imagePreview: imagePreview
    readonly property alias list: list
    // Where the update banner goes.
    readonly property alias updateBannerSlot: updateBannerSlot

    signal addDevice()
    signal openSettings()
    signal unpair()
    signal notice(string text)

    HomeBodyState {
        id: state
        objectName: "homeBodyState"
        source: body.source
        onNotice: text => body.notice(text)
    }

    EmptyHistory {
        objectName: "emptyHistory"
        anchors.fill: parent
        anchors.topMargin: header.height
        visible: !state.hasItems
    }

    HistoryList {
        id: list
        objectName: "historyList"
        anchors.fill: parent
        visible: state.hasItems
        state: state
        // The header is taller than the selection bar: the first row starts below
        // whichever bar is shown.
        topInset: state.selecting ? selectionBar.height + 8 : header.height + 4
    }

    GlassHeader {
        id: header
        objectName: "homeHeader"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: !state.selecting
        behind: list
        reconnecting: state.reconnecting
        hasItems: state.hasItems
        multiDevice: state.multiDevice
        allCollapsed: state.allCollapsed
        onToggleAll: state.toggleAllDevices()
        onAddDevice: body.addDevice()
        onOpenSettings: body.openSettings()
        onUnpair: body.unpair()
        onClearAll: state.clearAll()
    }

    SelectionBar {
        id: selectionBar
        objectName: "selectionBar"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        visible: state.selecting
        count: state.selectedCount
        onCancel: state.exitSelection()
        onSelectAll: state.selectAll()
        onDeleteSelected: state.deleteSelected()
    }

    UpdateBannerSlot {
        id: updateBannerSlot
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
    }

    ConfirmDialog {
        id: confirmDialog
        state: state
    }

    TextPreview {
        id: textPreview
        state: state
    }

    ImagePreview {
        id: imagePreview
        state: state
    }
}
