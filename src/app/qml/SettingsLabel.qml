import QtQuick
import QtQuick.Layouts
import Dovrel

// A section label of the settings page, in capitals as given.
StyledText {
    Layout.fillWidth: true
    Layout.leftMargin: 4
    Layout.topMargin: 24
    Layout.bottomMargin: 8
    textStyle: {
        const style = Ct.sectionLabel();
        style.color = Ck.palette.textFaint;
        return style;
    }
}
