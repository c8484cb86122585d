import QtQuick
import QtQuick.Controls.Basic
import Dovrel

ApplicationWindow {
    id: window

    required property ThemeController themeController
    required property Root root
    required property Pairer pairer

    title: "Dovrel"
    width: 460
    height: 760
    minimumWidth: 340
    minimumHeight: 480
    color: Ck.palette.background
    font: Ct.body(Ck.palette.ink, 14).font

    // Controls the screens do not colour themselves take the generated scheme.
    palette.highlight: Ck.scheme.primary
    palette.highlightedText: Ck.scheme.onPrimary
    palette.text: Ck.scheme.onSurface
    palette.windowText: Ck.scheme.onSurface
    palette.base: Ck.scheme.surface
    palette.window: Ck.scheme.surface

    Binding {
        target: Ck
        property: "themeController"
        value: window.themeController
    }

    RootView {
        anchors.fill: parent
        root: window.root
        pairer: window.pairer
    }
}
