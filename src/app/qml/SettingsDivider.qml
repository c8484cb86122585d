import QtQuick
import QtQuick.Layouts
import Dovrel

// A hairline between two rows of a settings card.
Rectangle {
    Layout.fillWidth: true
    implicitHeight: 1
    color: Ck.palette.border
}
