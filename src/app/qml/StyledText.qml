import QtQuick
import Dovrel

// A text in one of the program's text styles (Ct.body, Ct.title, Ct.mono,
// Ct.sectionLabel); the line height is a multiple of the font size.
//
// Shown as plain text: much of what the screens show comes from outside the program
// (device names, clip texts, the update manifest), and Qt's default would render
// anything that looks like markup, down to fetching the images it names.
Text {
    property var textStyle: Ct.body(Ck.palette.ink, 14)

    textFormat: Text.PlainText
    font: textStyle.font
    color: textStyle.color
    lineHeightMode: textStyle.lineHeight > 0 ? Text.FixedHeight : Text.ProportionalHeight
    lineHeight: textStyle.lineHeight > 0 ? textStyle.lineHeight * textStyle.font.pointSize / 0.75 : 1
}
