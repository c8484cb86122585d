import QtQuick
import Dovrel

Rectangle {
    objectName: "progressPage"
    color: Ck.palette.background

    Spinner {
        anchors.centerIn: parent
        color: Ck.palette.accent
    }
}
