import QtQuick
import Dovrel

// A text in one of the program's text styles (Ct.body, Ct.title, Ct.mono,
// Ct.sectionLabel); the line height is a multiple of the font size.
Text {
    property var textStyle: Ct.body(Ck.palette.ink, 14)

    font: textStyle.font
    color: textStyle.color
    lineHeightMode: textStyle.lineHeight > 0 ? Text.FixedHeight : Text.ProportionalHeight
    lineHeight: textStyle.lineHeight > 0 ? textStyle.lineHeight * textStyle.font.pointSize / 0.75 : 1
}
