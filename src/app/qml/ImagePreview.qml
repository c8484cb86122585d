import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Dovrel

// The full-screen viewer of an image clip, dark in every theme: zoom with the wheel or
// a pinch, pan by dragging; "Copy image" and delete close it first.
Popup {
    id: viewer
    objectName: "imagePreview"

    required property HomeBodyState bodyState
    readonly property color pageColor: "#141310"
    readonly property real minZoom: 1
    readonly property real maxZoom: 8
    property real zoom: 1

    parent: T.Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 400
    height: parent ? parent.height : 600
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    visible: bodyState.preview.open && bodyState.preview.isImage
    onClosed: bodyState.closePreview()

    // Back (Alt+Left) closes it too, as Escape does; both also leave the settings page.
    Shortcut {
        sequences: [StandardKey.Back]
        enabled: viewer.opened
        onActivated: viewer.close()
    }
    onOpened: zoom = 1

    // Zooms by `factor` keeping the point (px, py) of the view where it is.
    function zoomAt(factor, px, py) {
        const next = Math.max(minZoom, Math.min(maxZoom, zoom * factor));
        const ratio = next / zoom;
        if (ratio === 1)
            return;
        const cx = (flick.contentX + px) * ratio - px;
        const cy = (flick.contentY + py) * ratio - py;
        zoom = next;
        flick.contentX = Math.max(0, Math.min(cx, flick.contentWidth - flick.width));
        flick.contentY = Math.max(0, Math.min(cy, flick.contentHeight - flick.height));
    }

    background: Rectangle {
        color: viewer.pageColor
    }

    contentItem: ColumnLayout {
        Accessible.role: Accessible.Dialog
        Accessible.name: "Image clip"
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 10
            spacing: 8
            IconAction {
                objectName: "previewClose"
                iconName: "close"
                tooltip: "Close"
                iconColor: Ck.onAccent
                onTapped: viewer.close()
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 1
                StyledText {
                    text: "Image"
                    textStyle: Ct.body(Ck.onAccent, 15, 1.3, 500)
                }
                StyledText {
                    objectName: "previewMeta"
                    Layout.fillWidth: true
                    text: viewer.bodyState.preview.meta
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    textStyle: Ct.mono(Ck.dark.textMuted, 11.5)
                }
            }
        }

        Flickable {
            id: flick
            objectName: "imageViewer"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            // The picture scaled to fit, then zoomed.
            readonly property real fit: image.implicitWidth > 0 && image.implicitHeight > 0
                                        ? Math.min(width / image.implicitWidth,
                                                   height / image.implicitHeight) : 1
            contentWidth: Math.max(width, image.implicitWidth * fit * viewer.zoom)
            contentHeight: Math.max(height, image.implicitHeight * fit * viewer.zoom)

            Image {
                id: image
                objectName: "previewImage"
                Accessible.role: Accessible.Graphic
                Accessible.name: "Image"
                width: implicitWidth * flick.fit * viewer.zoom
                height: implicitHeight * flick.fit * viewer.zoom
                x: (flick.contentWidth - width) / 2
                y: (flick.contentHeight - height) / 2
                source: viewer.bodyState.preview.open && viewer.bodyState.preview.isImage
                        ? viewer.bodyState.preview.imageSource : ""
                asynchronous: true
                smooth: true
                mipmap: true
                fillMode: Image.PreserveAspectFit
            }

            WheelHandler {
                target: null
                onWheel: event => {
                    const steps = event.angleDelta.y / 120;
                    viewer.zoomAt(Math.pow(1.2, steps), point.position.x - flick.contentX,
                                  point.position.y - flick.contentY);
                }
            }
            PinchHandler {
                id: pinch
                target: null
                property real last: 1
                onActiveChanged: last = 1
                onUpdated: {
                    viewer.zoomAt(activeScale / last, centroid.position.x - flick.contentX,
                                  centroid.position.y - flick.contentY);
                    last = activeScale;
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 10
            IconLabelButton {
                objectName: "previewCopy"
                Layout.fillWidth: true
                iconName: "copy"
                label: "Copy image"
                fillColor: Ck.dark.accent
                contentColor: viewer.pageColor
                onTapped: viewer.bodyState.copyPreview()
            }
            SquareIconButton {
                objectName: "previewDelete"
                iconName: "delete"
                iconColor: "#C97B66"
                borderColor: "#5A3026"
                fill: viewer.pageColor
                Accessible.name: "Delete"
                onTapped: viewer.bodyState.deletePreview()
            }
        }
    }
}
