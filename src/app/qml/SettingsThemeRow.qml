import QtQuick
import Dovrel

// A row choosing one appearance, with its radio mark.
SettingsRow {
    id: row

    property bool selected: false

    iconColor: Ck.palette.textMuted
    labelColor: Ck.palette.ink
    Accessible.role: Accessible.RadioButton
    Accessible.checked: selected

    SettingsRadio {
        objectName: "radio"
        selected: row.selected
    }
}
