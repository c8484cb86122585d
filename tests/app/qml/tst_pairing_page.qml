import QtQuick
import QtTest
import Dovrel
import DovrelTest

Item {
    id: top
    width: 420
    height: 1000

    Component {
        id: pairerComponent
        FakePairer {}
    }
    Component {
        id: pageComponent
        PairingPage {
            width: 420
            height: 1000
        }
    }

    TestCase {
        name: "PairingPage"
        when: windowShown

        property var page
        property var pairer

        function init() {
            pairer = createTemporaryObject(pairerComponent, top);
            page = createTemporaryObject(pageComponent, top, {pairer: pairer});
            verify(page);
        }

        function part(name) {
            const item = findChild(page, name);
            verify(item, name);
            return item;
        }
        function tap(name) {
            const item = part(name);
            verify(item.visible, name + " shown");
            mouseClick(item);
        }
        function notices() { return part("notices"); }

        function test_emptyFieldShowsNoticeAndNoCode() {
            compare(part("qrCode").visible, false);
            compare(part("copyButton").active, false);
            tap("pairButton");
            compare(notices().current, "That does not look like a valid key.");
            compare(pairer.calls, 0);
            compare(page.model.busy, false);
        }

        function test_validPayloadWithBlanksPairs() {
            const key = pairer.validPayload();
            part("keyField").text = "  \n" + key + " \n\t";
            compare(part("qrCode").text, key);
            verify(part("qrCode").visible);
            compare(part("qrCode").Accessible.name, "qr code");
            tap("copyButton");
            compare(pairer.clipboardText(), key);
            tap("pairButton");
            compare(pairer.calls, 1);
            compare(pairer.lastPayload, key);
            // Success is the root's to show: the page stays busy until replaced.
            verify(page.model.busy);
            verify(part("busySpinner").visible);
        }

        function test_invalidTextStillGetsCodeAndCopy() {
            part("keyField").text = "hello there";
            const code = part("qrCode");
            verify(code.visible);
            compare(code.text, "hello there");
            verify(code.modules >= 21);
            verify(part("copyButton").active);
            tap("copyButton");
            compare(pairer.clipboardText(), "hello there");
            compare(notices().current, "Key copied");
            tap("pairButton");
            compare(pairer.calls, 0);
            compare(page.model.busy, false);
            compare(part("keyField").text, "hello there");
        }

        function test_generateTwiceKeepsTheSecond() {
            tap("generateButton");
            const first = part("keyField").text;
            compare(first.length, 44);
            tap("generateButton");
            const second = part("keyField").text;
            compare(second.length, 44);
            verify(second !== first);
            compare(part("qrCode").text, second);
        }

        function test_copyTwiceShowsTwoNoticesInTurn() {
            tap("generateButton");
            tap("copyButton");
            tap("copyButton");
            compare(notices().current, "Key copied");
            compare(notices().waiting.length, 1);
            notices().next();
            compare(notices().current, "Key copied");
            notices().next();
            compare(notices().current, "");
        }

        function test_busyIgnoresTaps() {
            pairer.mode = "hold";
            tap("generateButton");
            const key = part("keyField").text;
            tap("pairButton");
            verify(page.model.busy);
            tap("generateButton");
            tap("pairButton");
            compare(part("keyField").text, key);
            compare(pairer.calls, 1);
            // The field and the copy button stay usable.
            tap("copyButton");
            compare(notices().current, "Key copied");
            pairer.release();
            verify(page.model.busy);
        }

        function test_failedPairingFreesThePage() {
            pairer.mode = "fail";
            tap("generateButton");
            tap("pairButton");
            compare(pairer.calls, 1);
            tryCompare(page.model, "busy", false);
            compare(notices().current,
                    "Pairing did not work. Check the connection and try again.");
            tap("pairButton");
            compare(pairer.calls, 2);
        }
    }
}
