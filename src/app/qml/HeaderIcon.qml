import QtQuick
import Dovrel

// An icon button of the header (`iconName`, `iconColor`); its tooltip names what it does.
IconAction {
    implicitWidth: 40
    implicitHeight: 40
}
