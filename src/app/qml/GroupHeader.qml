import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Dovrel

// The row above a device's clips: a chevron that points right while the group is
// collapsed, the device's name as it was given and the number of its clips. One tap
// target.
AbstractButton {
    id: groupHeader

    property string label
    property int count: 0
    property bool collapsed: false
    // The first row of the list sits closer to the bar above it.
    property bool first: false

    signal tapped()

    implicitHeight: 36 + (first ? 0 : 10)
    height: implicitHeight
    Accessible.name: label
    onClicked: tapped()
    // Enter and Return press a focused button, as Space does; so does a screen reader.
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    Accessible.onPressAction: clicked()

    FocusRing {
        radius: 8
    }

    background: Item {}
    contentItem: Item {
        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 8
            anchors.leftMargin: 2
            anchors.rightMargin: 4
            spacing: 6
            SvgIcon {
                objectName: "chevron"
                name: "chevron_down"
                color: Ck.palette.textFaint
                size: 16
                rotation: groupHeader.collapsed ? -90 : 0
                Behavior on rotation {
                    NumberAnimation {
                        duration: 180
                        easing.type: Easing.OutCubic
                    }
                }
            }
            StyledText {
                objectName: "groupLabel"
                Layout.fillWidth: true
                text: groupHeader.label
                elide: Text.ElideRight
                maximumLineCount: 1
                textStyle: {
                    const style = Ct.sectionLabel();
                    style.color = Ck.palette.textFaint;
                    return style;
                }
            }
            StyledText {
                objectName: "groupCount"
                text: groupHeader.count
                textStyle: Ct.mono(Ck.palette.textMuted, 12)
            }
        }
    }
}
