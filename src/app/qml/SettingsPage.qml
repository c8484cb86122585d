import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Dovrel

// The settings page: appearance, the running version and the manual update check, and
// the group (add another device, unpair). The host closes it on closeRequested, opens the
// "Add another device" dialog on addDeviceRequested and unpairs on unpairRequested.
Rectangle {
    id: page
    objectName: "settingsPage"

    property ThemeController themeController
    property UpdateController updateController
    // The autostart entry; the page shows its row only when the program hands one over.
    property StartAtLogin startAtLogin
    // This device's name; the page shows its field only when the program hands it over.
    property DeviceNameSetting deviceName
    // This device's sync mode; the page shows its choices only when the program hands it
    // over.
    property SyncModeSetting syncMode
    // What this device syncs; the page shows its section only when the program hands it over.
    property SyncKindsSetting syncKinds
    readonly property SettingsModel model: settingsModel

    signal closeRequested()
    signal addDeviceRequested()
    signal unpairRequested()

    function showUpdateSheet(release) {
        const sheet = sheetComponent.createObject(page, {
            controller: page.updateController,
            release: release,
            destroyOnClose: true
        });
        sheet.open();
        return sheet;
    }
    function setMode(mode) {
        if (page.themeController)
            page.themeController.set(mode);
    }
    function isMode(mode) {
        return !!page.themeController && page.themeController.mode === mode;
    }
    function isSyncMode(mode) {
        return !!page.syncMode && page.syncMode.mode === mode;
    }

    color: Ck.palette.background

    SettingsModel {
        id: settingsModel
        updateController: page.updateController
        shown: page.visible
        onNotice: text => notices.show(text)
        onShowUpdateSheet: release => page.showUpdateSheet(release)
    }
    Connections {
        target: page.deviceName
        function onRefused(reason) {
            notices.show(reason);
        }
    }
    Connections {
        target: page.startAtLogin
        function onFailed(notice) {
            notices.show(notice);
        }
    }
    // The desktop's own tools may have changed the entry since the page was last open.
    Component.onCompleted: if (page.startAtLogin) page.startAtLogin.refresh()

    Component {
        id: sheetComponent
        UpdateSheet {}
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.bottomMargin: 8
            Layout.leftMargin: 8
            spacing: 6
            IconAction {
                objectName: "backButton"
                iconName: "arrow-back"
                iconColor: Ck.palette.ink
                tooltip: "Back"
                onTapped: page.closeRequested()
            }
            StyledText {
                Layout.fillWidth: true
                text: "Settings"
                textStyle: Ct.title(22, Ck.palette.ink)
            }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Ck.palette.border
        }

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: column.implicitHeight + 40
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column
                width: Math.min(scroller.width - 40, 560)
                x: (scroller.width - width) / 2
                y: 4
                spacing: 0

                SettingsLabel {
                    visible: !!page.deviceName
                    text: "THIS DEVICE"
                }
                SettingsCard {
                    visible: !!page.deviceName
                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.margins: 16
                        spacing: 8
                        StyledText {
                            Layout.fillWidth: true
                            text: "This device's name"
                            textStyle: Ct.body(Ck.palette.ink, 15)
                        }
                        TextField {
                            id: nameField
                            objectName: "deviceNameField"
                            Layout.fillWidth: true
                            Accessible.name: "This device's name"
                            // The chosen name; empty stands for the computer's name, which
                            // the placeholder shows.
                            text: page.deviceName ? page.deviceName.chosen : ""
                            placeholderText: page.deviceName ? page.deviceName.computerName : ""
                            placeholderTextColor: Ck.palette.textFaint
                            maximumLength: page.deviceName ? page.deviceName.maximumLength : 255
                            color: Ck.palette.ink
                            selectionColor: Ck.scheme.primaryContainer
                            selectedTextColor: Ck.palette.ink
                            font: Ct.body(Ck.palette.ink, 14).font
                            padding: 10
                            background: Rectangle {
                                color: Ck.palette.background
                                radius: 10
                                border.color: nameField.activeFocus ? Ck.palette.accent
                                                                    : Ck.palette.border
                                border.width: 1
                            }
                            // Enter, or leaving the field, keeps the name.
                            onEditingFinished: {
                                page.deviceName.set(text);
                                text = Qt.binding(() => page.deviceName ? page.deviceName.chosen
                                                                         : "");
                            }
                        }
                        StyledText {
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: "Your other devices list this device's clips under this name. Leave it empty to use the computer's name."
                            textStyle: Ct.body(Ck.palette.textFaint, 12.5)
                        }
                    }
                }

                SettingsLabel {
                    visible: !!page.syncMode
                    text: "SYNCING"
                }
                SettingsCard {
                    objectName: "syncCard"
                    visible: !!page.syncMode
                    SettingsThemeRow {
                        objectName: "sendReceiveRow"
                        iconName: "sync"
                        label: "Send and receive"
                        selected: page.isSyncMode(SyncModeSetting.SendReceive)
                        onTapped: page.syncMode.set(SyncModeSetting.SendReceive)
                    }
                    SettingsDivider {}
                    SettingsThemeRow {
                        objectName: "sendRow"
                        iconName: "send"
                        label: "Only send"
                        selected: page.isSyncMode(SyncModeSetting.Send)
                        onTapped: page.syncMode.set(SyncModeSetting.Send)
                    }
                    SettingsDivider {}
                    SettingsThemeRow {
                        objectName: "receiveRow"
                        iconName: "receive"
                        label: "Only receive"
                        selected: page.isSyncMode(SyncModeSetting.Receive)
                        onTapped: page.syncMode.set(SyncModeSetting.Receive)
                    }
                    SettingsDivider {}
                    SettingsThemeRow {
                        objectName: "pausedRow"
                        iconName: "pause"
                        label: "Paused"
                        selected: page.isSyncMode(SyncModeSetting.Paused)
                        onTapped: page.syncMode.set(SyncModeSetting.Paused)
                    }
                }
                StyledText {
                    objectName: "syncDescription"
                    visible: !!page.syncMode
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    Layout.leftMargin: 4
                    wrapMode: Text.Wrap
                    text: page.syncMode ? page.syncMode.description : ""
                    textStyle: Ct.body(Ck.palette.textFaint, 12.5)
                }

                SettingsLabel { text: "APPEARANCE" }
                SettingsCard {
                    objectName: "themeCard"
                    SettingsThemeRow {
                        objectName: "lightRow"
                        iconName: "sun"
                        label: "Light"
                        selected: page.isMode(ThemeController.Light)
                        onTapped: page.setMode(ThemeController.Light)
                    }
                    SettingsDivider {}
                    SettingsThemeRow {
                        objectName: "darkRow"
                        iconName: "moon"
                        label: "Dark"
                        selected: page.isMode(ThemeController.Dark)
                        onTapped: page.setMode(ThemeController.Dark)
                    }
                    SettingsDivider {}
                    SettingsThemeRow {
                        objectName: "systemRow"
                        iconName: "monitor"
                        label: "System"
                        selected: page.isMode(ThemeController.System)
                        onTapped: page.setMode(ThemeController.System)
                    }
                }
                StyledText {
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    Layout.leftMargin: 4
                    wrapMode: Text.Wrap
                    text: "System follows your device's appearance automatically."
                    textStyle: Ct.body(Ck.palette.textFaint, 12.5)
                }

                SettingsLabel {
                    visible: !!page.syncKinds
                    text: "WHAT SYNCS"
                }
                SettingsCard {
                    objectName: "syncKindsCard"
                    visible: !!page.syncKinds
                    SettingsRow {
                        id: textsRow
                        objectName: "syncTextsRow"
                        readonly property bool on: !!page.syncKinds && page.syncKinds.texts
                        iconName: "copy"
                        label: "Sync texts"
                        Accessible.role: Accessible.CheckBox
                        Accessible.checkable: true
                        Accessible.checked: on
                        onTapped: page.syncKinds.texts = !on
                        SettingsSwitch {
                            on: textsRow.on
                        }
                    }
                    SettingsDivider {}
                    SettingsRow {
                        id: imagesRow
                        objectName: "syncImagesRow"
                        readonly property bool on: !!page.syncKinds && page.syncKinds.images
                        iconName: "monitor"
                        label: "Sync images"
                        Accessible.role: Accessible.CheckBox
                        Accessible.checkable: true
                        Accessible.checked: on
                        onTapped: page.syncKinds.images = !on
                        SettingsSwitch {
                            on: imagesRow.on
                        }
                    }
                    SettingsDivider {}
                    StyledText {
                        Layout.fillWidth: true
                        Layout.topMargin: 14
                        Layout.leftMargin: 50
                        Layout.bottomMargin: 2
                        text: "Send images up to"
                        textStyle: Ct.body(imagesRow.on ? Ck.palette.ink : Ck.palette.textFaint, 15)
                    }
                    Repeater {
                        model: page.syncKinds ? page.syncKinds.imageLimitLabels : []
                        SettingsThemeRow {
                            required property int index
                            required property string modelData
                            objectName: "imageLimitRow" + index
                            implicitHeight: 44
                            label: modelData
                            enabled: imagesRow.on
                            opacity: enabled ? 1 : 0.5
                            selected: !!page.syncKinds && page.syncKinds.imageLimitIndex === index
                            onTapped: page.syncKinds.imageLimitIndex = index
                        }
                    }
                    SettingsDivider {}
                    // Files have no switch of their own: they are always sent and applied.
                    StyledText {
                        Layout.fillWidth: true
                        Layout.topMargin: 14
                        Layout.leftMargin: 50
                        Layout.bottomMargin: 2
                        text: "Send files up to"
                        textStyle: Ct.body(Ck.palette.ink, 15)
                    }
                    Repeater {
                        model: page.syncKinds ? page.syncKinds.fileLimitLabels : []
                        SettingsThemeRow {
                            required property int index
                            required property string modelData
                            objectName: "fileLimitRow" + index
                            implicitHeight: 44
                            label: modelData
                            selected: !!page.syncKinds && page.syncKinds.fileLimitIndex === index
                            onTapped: page.syncKinds.fileLimitIndex = index
                        }
                    }
                }
                StyledText {
                    visible: !!page.syncKinds
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    Layout.leftMargin: 4
                    wrapMode: Text.Wrap
                    text: "Clips of a kind switched off still show in the history but are not put on this clipboard. A larger image or file waits here until you send it."
                    textStyle: Ct.body(Ck.palette.textFaint, 12.5)
                }

                SettingsLabel {
                    visible: !!page.startAtLogin
                    text: "STARTUP"
                }
                SettingsCard {
                    visible: !!page.startAtLogin
                    SettingsRow {
                        id: loginRow
                        objectName: "startAtLoginRow"
                        readonly property bool on: !!page.startAtLogin && page.startAtLogin.enabled
                        iconName: "monitor"
                        label: "Start Dovrel when you log in"
                        Accessible.role: Accessible.CheckBox
                        Accessible.checkable: true
                        Accessible.checked: on
                        onTapped: page.startAtLogin.enabled = !on
                        SettingsSwitch {
                            on: loginRow.on
                        }
                    }
                }

                SettingsLabel { text: "ABOUT" }
                SettingsCard {
                    SettingsVersionRow {
                        objectName: "versionRow"
                        version: settingsModel.version
                    }
                    SettingsDivider {}
                    SettingsRow {
                        objectName: "checkRow"
                        iconName: "update"
                        label: "Check for updates"
                        onTapped: settingsModel.checkForUpdates()
                        SettingsChevron {}
                    }
                }

                SettingsLabel { text: "GROUP" }
                SettingsCard {
                    SettingsRow {
                        objectName: "addDeviceRow"
                        iconName: "devices"
                        label: "Add another device"
                        onTapped: page.addDeviceRequested()
                        SettingsChevron {}
                    }
                    SettingsDivider {}
                    SettingsRow {
                        objectName: "unpairRow"
                        iconName: "log-out"
                        iconColor: Ck.palette.danger
                        label: "Unpair this device"
                        labelColor: Ck.palette.danger
                        // The host asks first; the page stays until the device is unpaired.
                        onTapped: page.unpairRequested()
                    }
                }
            }
        }
    }

    SettingsNoticeBar {
        id: notices
        objectName: "notices"
        anchors.fill: parent
    }
}
