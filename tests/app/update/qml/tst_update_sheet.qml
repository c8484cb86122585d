import QtQuick
import QtTest
import Dovrel
import DovrelTest

Item {
    id: top
    width: 420
    height: 760

    readonly property string digest: "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

    Component {
        id: fixtureComponent
        UpdateFixture {}
    }
    Component {
        id: sheetComponent
        UpdateSheet {
            enter: null
            exit: null
        }
    }

    TestCase {
        name: "UpdateSheet"
        when: windowShown

        property var fixture
        property var sheet

        function open(json) {
            fixture = createTemporaryObject(fixtureComponent, top);
            sheet = createTemporaryObject(sheetComponent, top,
                                          {controller: fixture.controller,
                                           release: fixture.release(json)});
            sheet.open();
            tryCompare(sheet, "opened", true);
        }
        function installable(notes) {
            return JSON.stringify({version: "2.0.0", build: 4, notes: notes,
                                   linux: "downloads/dovrel.deb", sha256: {linux: top.digest}});
        }
        function part(name) {
            const item = findChild(sheet.contentItem, name);
            verify(item, name);
            return item;
        }
        function label() { return part("updateButtonLabel").text; }
        function press() { mouseClick(part("updateButton")); }
        function noteTexts(section) {
            const texts = [];
            for (let i = 0; i < section.children.length; ++i) {
                const row = section.children[i];
                for (let j = 0; row.children && j < row.children.length; ++j) {
                    if (row.children[j].objectName === "note")
                        texts.push(row.children[j].text);
                }
            }
            return texts;
        }

        function test_featureRelease() {
            open(installable({features: ["Images", "Share from other apps"],
                              improvements: ["Faster"], fixes: []}));
            compare(part("sheetTitle").text, "New in 2.0.0");
            compare(part("sheetVersion").text, "Version 2.0.0");
            const features = part("featuresSection");
            verify(features.visible);
            compare(features.children[0].text, "NEW FEATURES");
            compare(noteTexts(features), ["Images", "Share from other apps"]);
            compare(part("improvementsSection").children[0].text, "NEW IMPROVEMENTS");
            verify(part("improvementsSection").visible);
            verify(!part("fixesSection").visible);
            verify(!part("sheetError").visible);
            compare(label(), "Update now");
        }

        function test_bugFixRelease() {
            open(installable({improvements: ["Faster"], fixes: ["Tray", "Echo"]}));
            compare(part("sheetTitle").text, "Bug fixes & improvements");
            verify(!part("featuresSection").visible);
            compare(part("fixesSection").children[0].text, "BUG FIXES");
            compare(noteTexts(part("fixesSection")), ["Tray", "Echo"]);
        }

        function test_noNotesShowsOnlyHeaderVersionAndButton() {
            open(installable({}));
            compare(part("sheetTitle").text, "Bug fixes & improvements");
            compare(part("notesArea").height, 0);
            verify(!part("featuresSection").visible);
            verify(!part("improvementsSection").visible);
            verify(!part("fixesSection").visible);
            verify(part("updateButton").visible);
        }

        function test_progressLabels() {
            open(installable({features: ["x"]}));
            press();
            compare(fixture.updates, 1);
            compare(label(), "Starting…");
            verify(!part("updateButton").enabled);
            verify(part("indeterminateProgress").visible);
            verify(!part("determinateProgress").visible);
            fixture.report(0.004);
            compare(label(), "Downloading 0%");
            verify(part("determinateProgress").visible);
            fixture.report(0.125);
            compare(label(), "Downloading 13%");
            compare(part("determinateProgress").fraction, 0.125);
            // The disabled button starts no second install.
            press();
            compare(fixture.updates, 1);
        }

        function test_failuresAndRetry() {
            open(installable({features: ["x"]}));
            press();
            fixture.report(0.5);
            fixture.finish("integrity");
            tryCompare(part("sheetError"), "text",
                       "This update couldn't be verified. Please download it from the site instead.");
            verify(part("sheetError").visible);
            compare(label(), "Update now");
            verify(part("updateButton").enabled);
            press();
            compare(fixture.updates, 2);
            // A new attempt clears the message.
            verify(!part("sheetError").visible);
            fixture.finish("other");
            tryCompare(part("sheetError"), "text",
                       "Couldn't update. Try again, or download from the site.");
        }

        function test_noReferenceForThisPlatform() {
            open(JSON.stringify({version: "2.0.0", windows: "setup.exe",
                                 sha256: {windows: top.digest}}));
            press();
            tryCompare(part("sheetError"), "text",
                       "Couldn't update. Try again, or download from the site.");
            compare(fixture.updates, 0);
        }

        function test_handedOverClosesTheSheet() {
            open(installable({features: ["x"]}));
            press();
            fixture.report(1);
            compare(label(), "Downloading 100%");
            fixture.finish("ok");
            tryCompare(sheet, "opened", false);
        }
    }
}
