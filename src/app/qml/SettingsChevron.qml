import QtQuick
import Dovrel

// The right-pointing chevron at the end of a row that opens something.
SvgIcon {
    name: "chevron-right"
    color: Ck.palette.textFaint
    size: 18
}
