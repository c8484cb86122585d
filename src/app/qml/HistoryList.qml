import QtQuick
import QtQuick.Controls.Basic
import Dovrel

// The scrolling history: a header row per device group and a card per clip, as the
// body state lays them out. Only the rows on screen are built.
ListView {
    id: list

    required property HomeBodyState bodyState
    // Room left above the first row for the bar that overlays the list.
    property real topInset: 0
    // The cards' context menu: one for the list, opened for a card when asked.
    readonly property alias menu: clipMenu

    // A printable key pressed while the list or a card has the focus: it starts a search.
    signal typed(string text)

    model: bodyState.rows
    topMargin: topInset
    bottomMargin: 24
    leftMargin: 14
    rightMargin: 14
    boundsBehavior: Flickable.StopAtBounds
    // A few cards beyond the edges are built ahead; each costs memory all day (its
    // shapes, icons and bindings), and thumbnails come from the provider's cache when a
    // card is built again, so scrolling is as smooth as with a deeper buffer.
    cacheBuffer: 200
    ScrollBar.vertical: ScrollBar {}

    Keys.onPressed: event => {
        const commands = Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier;
        const printable = event.text.length > 0 && event.text.trim().length > 0
            && event.text.charCodeAt(0) >= 0x20 && event.text.charCodeAt(0) !== 0x7f;
        if (printable && !(event.modifiers & commands)) {
            list.typed(event.text);
            event.accepted = true;
        }
    }

    // A new search shows what it finds from the top, not wherever the list was scrolled.
    Connections {
        target: list.bodyState
        function onSearchChanged() { list.positionViewAtBeginning(); }
    }

    ClipMenu {
        id: clipMenu
        bodyState: list.bodyState
    }

    delegate: Item {
        id: row

        required property int index
        required property bool isHeader
        required property string deviceKey
        required property string deviceLabel
        required property int count
        required property bool collapsed
        required property string hash
        required property string title
        required property bool mono
        required property string meta
        required property string thumbnail
        required property bool selected
        required property string notSent
        required property string titleMarkup
        required property bool pinned
        required property bool canOpenFolder
        // A card of the pinned group: taking it away unpins it, the clip stays in the
        // history.
        readonly property bool inPins: row.deviceKey === ":pinned"

        width: list.width - list.leftMargin - list.rightMargin
        height: loader.item ? loader.item.height : 0

        Loader {
            id: loader
            width: parent.width
            sourceComponent: row.isHeader ? headerComponent : cardComponent
        }

        Component {
            id: headerComponent
            GroupHeader {
                objectName: "groupHeader-" + row.deviceKey
                width: row.width
                label: row.deviceLabel
                count: row.count
                collapsed: row.collapsed
                first: row.index === 0
                onTapped: list.bodyState.toggleDevice(row.deviceKey)
            }
        }
        Component {
            id: cardComponent
            ClipCard {
                id: clipCard
                objectName: "card-" + row.hash
                width: row.width
                hash: row.hash
                title: row.title
                titleMarkup: row.titleMarkup
                mono: row.mono
                meta: row.meta
                thumbnail: row.thumbnail
                selected: row.selected
                notSent: row.notSent
                readonly property ClipProgressModel progress: list.bodyState.source
                                                              ? list.bodyState.source.progress
                                                              : null
                readonly property bool inProgress: progress !== null && progress.active
                                                   && progress.hash === row.hash
                progressText: inProgress ? progress.text : ""
                progressFraction: inProgress ? progress.fraction : 0
                progressIndeterminate: inProgress && progress.indeterminate
                onSend: list.bodyState.send(row.hash)
                canOpenFolder: row.canOpenFolder
                onOpenFolder: list.bodyState.openFolder(row.hash)
                pinned: row.pinned
                selecting: list.bodyState.selecting
                onTapped: list.bodyState.selecting ? list.bodyState.toggle(row.hash)
                                               : list.bodyState.openPreview(row.hash)
                onLongPressed: list.bodyState.enterSelection(row.hash)
                onCopy: list.bodyState.copy(row.hash)
                onSwipedAway: row.inPins ? list.bodyState.unpin(row.hash)
                                         : list.bodyState.deleteOne(row.hash)
                onDeleteRequested: row.inPins ? list.bodyState.unpin(row.hash)
                                              : list.bodyState.deleteByKey(row.hash)
                onDeleteTapped: row.inPins ? list.bodyState.unpin(row.hash)
                                           : list.bodyState.deleteOne(row.hash)
                onPinToggled: list.bodyState.togglePin(row.hash)
                onMenuRequested: (x, y) => clipMenu.openFor(clipCard, x, y)
                onThresholdCrossed: list.bodyState.swipeCrossed()
            }
        }
    }
}
