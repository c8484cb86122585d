import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Dovrel

// The card that announces an offered release: tapping it opens the update sheet, the
// close button dismisses the release. Shows nothing while no release is offered.
AbstractButton {
    id: banner
    objectName: "updateBanner"

    property UpdateController controller
    // The release announced; by default the one the controller offers.
    property var release: controller ? controller.available : undefined

    readonly property bool offered: !!release && release.valid

    // Opens the update sheet for the banner's release; returns the sheet.
    function showUpdateSheet() {
        const sheet = sheetComponent.createObject(banner, {
            controller: banner.controller,
            release: banner.release,
            destroyOnClose: true
        });
        sheet.open();
        return sheet;
    }

    visible: offered
    implicitHeight: 56
    hoverEnabled: true
    Accessible.name: offered ? "Update available — v" + release.version : ""
    onClicked: showUpdateSheet()
    // Enter and Return press a focused button, as Space does; so does a screen reader.
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Accessible.onPressAction: clicked()

    Component {
        id: sheetComponent
        UpdateSheet {}
    }

    FocusRing {
        radius: 14
    }

    background: Rectangle {
        radius: 14
        color: Ck.palette.surface
        border.color: Ck.palette.accent
        border.width: 1
        Rectangle {
            anchors.fill: parent
            anchors.margins: 1
            radius: parent.radius - 1
            color: Ck.palette.ink
            opacity: banner.down ? 0.06 : banner.hovered ? 0.03 : 0
        }
    }
    contentItem: RowLayout {
        spacing: 10
        SvgIcon {
            Layout.leftMargin: 16
            name: "system-update"
            color: Ck.palette.accent
            size: 20
        }
        StyledText {
            objectName: "bannerText"
            Layout.fillWidth: true
            elide: Text.ElideRight
            maximumLineCount: 1
            text: banner.offered ? "Update available — v" + banner.release.version : ""
            textStyle: Ct.body(Ck.palette.ink, 14)
        }
        StyledText {
            text: "View"
            textStyle: Ct.body(Ck.palette.accent, 14, 1.4, 600)
        }
        IconAction {
            objectName: "bannerClose"
            Layout.rightMargin: 6
            iconName: "close"
            iconColor: Ck.palette.textFaint
            tooltip: "Dismiss"
            onTapped: if (banner.controller) banner.controller.dismiss()
        }
    }
}
