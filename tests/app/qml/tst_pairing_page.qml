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
    TestThemes {
        id: themes
    }
    Binding {
        target: Ck
        property: "themeController"
        value: themes.controller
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
            themes.choose(false);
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

        // What the field holds decides, before anything is paired, whether there is a
        // code to scan and a key to copy. White space anywhere is not part of a key.
        function test_fieldShowsCodeOnlyForAValidKey_data() {
            // Each row makes the field's text from a valid key.
            return [
                {tag: "empty", field: k => "", valid: false},
                {tag: "only blanks", field: k => " \n\t ", valid: false},
                {tag: "typed words", field: k => "hello there", valid: false},
                {tag: "a key cut short", field: k => k.slice(0, 40), valid: false},
                {tag: "a key and more", field: k => k + "AAAA", valid: false},
                {tag: "blanks around", field: k => "  \n" + k + " \n\t", valid: true},
                {tag: "across two lines", field: k => k.slice(0, 22) + "\n" + k.slice(22),
                 valid: true},
                {tag: "across lines with CR LF",
                 field: k => k.slice(0, 30) + "\r\n" + k.slice(30) + "\r\n", valid: true},
                {tag: "a blank inside", field: k => k.slice(0, 10) + " " + k.slice(10),
                 valid: true},
            ];
        }
        function test_fieldShowsCodeOnlyForAValidKey(data) {
            const key = pairer.validPayload();
            const field = data.field(key);
            pairer.setClipboardText("before");
            part("keyField").text = field;
            compare(page.model.keyValid, data.valid);
            compare(part("qrCode").visible, data.valid);
            compare(part("qrCaption").visible, data.valid);
            compare(part("copyButton").active, data.valid);

            tap("copyButton");
            if (data.valid) {
                compare(part("qrCode").text, key);
                compare(pairer.clipboardText(), key);
                compare(notices().current, "Key copied");
            } else {
                // Nothing copied, and the page says why.
                compare(pairer.clipboardText(), "before");
                compare(notices().current, field.trim() === ""
                        ? "No key to copy yet: generate one or paste one."
                        : "That does not look like a valid key.");
            }
            notices().next();

            tap("pairButton");
            compare(pairer.calls, data.valid ? 1 : 0);
            if (data.valid)
                compare(pairer.lastPayload, key);
            else
                compare(notices().current, "That does not look like a valid key.");
        }

        function test_validPayloadWithBlanksPairs() {
            const key = pairer.validPayload();
            part("keyField").text = "  \n" + key + " \n\t";
            compare(part("qrCode").text, key);
            verify(part("qrCode").visible);
            compare(part("qrCode").Accessible.name, "qr code");
            tap("pairButton");
            compare(pairer.calls, 1);
            compare(pairer.lastPayload, key);
            // Success is the root's to show: the page stays busy until replaced.
            verify(page.model.busy);
            verify(part("busySpinner").visible);
        }

        // Enter in the field pairs; it never adds a line to the key.
        function test_enterInTheFieldPairs_data() {
            return [
                {tag: "Return", key: Qt.Key_Return, modifiers: Qt.NoModifier},
                {tag: "Enter", key: Qt.Key_Enter, modifiers: Qt.KeypadModifier},
                {tag: "Shift+Return", key: Qt.Key_Return, modifiers: Qt.ShiftModifier},
            ];
        }
        function test_enterInTheFieldPairs(data) {
            const key = pairer.validPayload();
            const field = part("keyField");
            field.text = key.slice(0, 20) + "\n" + key.slice(20);
            field.forceActiveFocus();
            field.cursorPosition = field.length;
            keyClick(data.key, data.modifiers);
            compare(pairer.calls, 1);
            compare(pairer.lastPayload, key);
            compare(field.text, key.slice(0, 20) + "\n" + key.slice(20));
        }

        function test_enterWithGarbageSaysSoAndKeepsTheField() {
            const field = part("keyField");
            field.text = "hello there";
            field.forceActiveFocus();
            field.cursorPosition = field.length;
            keyClick(Qt.Key_Return);
            compare(pairer.calls, 0);
            compare(notices().current, "That does not look like a valid key.");
            compare(field.text, "hello there");
        }

        // Dark chosen in the settings: the page, its field and its texts are dark too.
        function test_followsTheTheme_data() {
            return [
                {tag: "light", dark: false},
                {tag: "dark", dark: true},
            ];
        }
        function test_followsTheTheme(data) {
            themes.choose(data.dark);
            const palette = data.dark ? Ck.dark : Ck.light;
            // The theme changes over a short animation.
            tryVerify(() => Ck.palette.isDark === data.dark);
            compare(page.color, palette.background);
            compare(part("keyField").background.color, palette.surface);
            compare(part("keyField").color, palette.ink);
            tap("generateButton");
            verify(part("qrCaption").visible);
            compare(part("qrCaption").textStyle.color, palette.textFaint);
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
