import QtQuick
import QtTest
import Dovrel
import DovrelTest

Item {
    id: top
    width: 420
    height: 900

    Component {
        id: fixtureComponent
        UpdateFixture {}
    }
    Component {
        id: pageComponent
        SettingsPage {
            width: 420
            height: 900
        }
    }

    TestCase {
        name: "SettingsPage"
        when: windowShown

        property var fixture
        property var page
        property var events: []

        function init() {
            fixture = createTemporaryObject(fixtureComponent, top);
            page = createTemporaryObject(pageComponent, top,
                                         {themeController: fixture.theme,
                                          updateController: fixture.controller});
            events = [];
            page.closeRequested.connect(() => events.push("close"));
            page.addDeviceRequested.connect(() => events.push("addDevice"));
            page.unpairRequested.connect(() => events.push("unpair"));
        }
        function part(name) {
            const item = findChild(page, name);
            verify(item, name);
            return item;
        }
        function radio(row) { return findChild(part(row), "radio").selected; }
        function notices() { return part("notices"); }

        function test_themeRows() {
            compare(fixture.theme.mode, ThemeController.System);
            verify(radio("systemRow"));
            verify(!radio("lightRow"));
            verify(!radio("darkRow"));
            mouseClick(part("darkRow"));
            compare(fixture.theme.mode, ThemeController.Dark);
            verify(radio("darkRow"));
            verify(!radio("systemRow"));
            compare(fixture.themeWrites, 1);
            // The selected row again: nothing changes, nothing is written.
            mouseClick(part("darkRow"));
            compare(fixture.themeWrites, 1);
            // A change made elsewhere moves the selection too.
            fixture.theme.set(ThemeController.Light);
            verify(radio("lightRow"));
            verify(!radio("darkRow"));
        }

        function test_versionRow() {
            verify(page.model.version !== "");
            compare(findChild(part("versionRow"), "versionText").text, page.model.version);
        }

        function test_checkNotices() {
            fixture.serveManifest('{"version":"1.4.2","build":37}');
            mouseClick(part("checkRow"));
            tryCompare(notices(), "current", "You're on the latest version.", 5000);
            fixture.serveStatus(404);
            mouseClick(part("checkRow"));
            tryCompare(notices(), "waiting", ["Couldn't check for updates."], 5000);
            notices().next();
            compare(notices().current, "Couldn't check for updates.");
            verify(!fixture.controller.available.valid);
            verify(!findChild(page, "updateSheet"));
        }

        function test_checkFindsReleaseAndOpensSheet() {
            fixture.serveManifest('{"version":"1.5.0","build":1,"notes":{"fixes":["Tray"]}}');
            mouseClick(part("checkRow"));
            tryVerify(() => !!findChild(page, "updateSheet"), 5000);
            const sheet = findChild(page, "updateSheet");
            tryCompare(sheet, "opened", true);
            compare(findChild(sheet.contentItem, "sheetTitle").text, "Bug fixes & improvements");
            verify(fixture.controller.available.valid);
            compare(notices().current, "");
        }

        function test_checkEndingWhileHiddenShowsNothing() {
            fixture.serveManifest('{"version":"1.5.0","build":1}');
            page.visible = false;
            mouseClick(part("checkRow"), 10, 10);
            page.model.checkForUpdates();
            // The page decides right when the check ends, which sets the release.
            tryVerify(() => fixture.controller.available.valid, 5000);
            compare(notices().current, "");
            verify(!findChild(page, "updateSheet"));
        }

        function test_checkOutlivedByPage() {
            fixture.serveManifest('{"version":"1.5.0","build":1}');
            page.model.checkForUpdates();
            page.destroy();
            // The check outlives the page and still offers the release.
            tryVerify(() => fixture.controller.available.valid, 5000);
        }

        function test_groupActions() {
            mouseClick(part("addDeviceRow"));
            compare(events, ["addDevice"]);
            // Unpairing asks first over this page, which stays until the device is unpaired.
            mouseClick(part("unpairRow"));
            compare(events, ["addDevice", "unpair"]);
            mouseClick(part("backButton"));
            compare(events, ["addDevice", "unpair", "close"]);
        }
    }
}
