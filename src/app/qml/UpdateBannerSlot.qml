import QtQuick

// The place near the bottom edge where the update banner floats while a newer release
// is offered. The banner is put in as `banner`; until then the slot is empty and takes
// no room.
Item {
    id: slot
    objectName: "updateBannerSlot"

    // The banner item, parented into the slot and laid out by it.
    property Item banner: null

    implicitHeight: banner && banner.visible ? banner.implicitHeight + 24 : 0
    height: implicitHeight

    onBannerChanged: {
        if (banner) {
            banner.parent = slot;
            banner.anchors.left = slot.left;
            banner.anchors.right = slot.right;
            banner.anchors.bottom = slot.bottom;
            banner.anchors.margins = 12;
        }
    }
}
