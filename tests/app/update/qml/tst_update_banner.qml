import QtQuick
import QtTest
import Dovrel
import DovrelTest

Item {
    id: top
    width: 420
    height: 760

    Component {
        id: fixtureComponent
        UpdateFixture {}
    }
    Component {
        id: bannerComponent
        UpdateBanner {
            width: 380
        }
    }

    TestCase {
        name: "UpdateBanner"
        when: windowShown

        property var fixture
        property var banner

        function init() {
            fixture = createTemporaryObject(fixtureComponent, top);
            banner = createTemporaryObject(bannerComponent, top, {controller: fixture.controller});
        }

        function test_hiddenWithoutRelease() {
            verify(!banner.visible);
            fixture.serveManifest('{"version":"1.4.2","build":37}');
            fixture.startupCheck();
            tryCompare(fixture, "startupChecksDone", 1, 5000);
            verify(!banner.visible);
        }

        function test_viewThenDismiss() {
            fixture.serveManifest('{"version":"2.1.0","build":5,"notes":{"features":["Sync"]}}');
            fixture.startupCheck();
            tryCompare(banner, "visible", true, 5000);
            compare(findChild(banner, "bannerText").text, "Update available — v2.1.0");

            mouseClick(banner, 40, banner.height / 2);
            const sheet = findChild(banner, "updateSheet");
            verify(sheet);
            tryCompare(sheet, "opened", true);
            compare(findChild(sheet.contentItem, "sheetTitle").text, "New in 2.1.0");
            sheet.close();
            // Closed sheets go away.
            tryVerify(() => !findChild(banner, "updateSheet"));
            verify(banner.visible);
            compare(fixture.dismissed(), "");

            mouseClick(findChild(banner, "bannerClose"));
            compare(fixture.dismissed(), "2.1.0+5");
            verify(!banner.visible);

            // The next start-up check does not offer the dismissed release again.
            fixture.startupCheck();
            tryCompare(fixture, "startupChecksDone", 2, 5000);
            compare(fixture.manifestRequests, 2);
            verify(!banner.visible);
        }

        function test_givenReleaseWithoutController() {
            const other = createTemporaryObject(bannerComponent, top,
                                                {release: fixture.release('{"version":"3.0.0"}')});
            verify(other.visible);
            compare(findChild(other, "bannerText").text, "Update available — v3.0.0");
            // Closing without a controller only leaves the banner as it is.
            mouseClick(findChild(other, "bannerClose"));
            verify(other.visible);
        }
    }
}
