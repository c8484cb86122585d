import QtQuick
import QtQuick.Layouts
import Dovrel

// One list of release notes under its title in capitals; without notes it shows nothing
// and takes no room.
ColumnLayout {
    id: section

    property string title
    property var notes: []

    visible: notes.length > 0
    spacing: 6

    StyledText {
        Layout.fillWidth: true
        Layout.bottomMargin: 2
        text: section.title.toUpperCase()
        textStyle: {
            const style = Ct.sectionLabel();
            style.color = Ck.palette.textFaint;
            return style;
        }
    }
    Repeater {
        model: section.notes
        delegate: RowLayout {
            required property string modelData
            Layout.fillWidth: true
            spacing: 0
            StyledText {
                Layout.alignment: Qt.AlignTop
                text: "•  "
                textStyle: Ct.body(Ck.palette.accent, 14)
            }
            StyledText {
                objectName: "note"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: modelData
                textStyle: Ct.body(Ck.palette.ink, 14)
            }
        }
    }
}
