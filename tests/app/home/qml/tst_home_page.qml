import QtQuick
import QtTest
import Dovrel
import DovrelTest

Item {
    id: top
    width: 420
    height: 800

    Component {
        id: sourceComponent
        FakeClipSource {}
    }
    Component {
        id: clockComponent
        ManualTime {}
    }
    Component {
        id: pageComponent
        HomePage {
            width: 420
            height: 800
        }
    }

    TestCase {
        id: test
        name: "HomePage"
        when: windowShown

        property var source
        property var clock
        property var page

        function init() {
            World.resetHaptics();
            World.setBackgroundSyncAlive(true);
            source = createTemporaryObject(sourceComponent, top);
            clock = createTemporaryObject(clockComponent, top);
        }

        // Opens the page on the source as filled so far.
        function openPage() {
            page = createTemporaryObject(pageComponent, top, {source: source, timeSource: clock,
                                                              pairingKey: "S2V5IGZvciB0ZXN0cw=="});
            verify(page);
            tryVerify(() => !!page.body);
            return page.body.bodyState;
        }
        function part(name, within) {
            const item = findChild(within || page, name);
            verify(item, name);
            return item;
        }
        function card(hash) { return findChild(page.body.list, "card-" + hash); }
        function tap(name, within) {
            const item = part(name, within);
            verify(item.visible, name + " shown");
            mouseClick(item);
        }
        function threeDevices() {
            source.addText("a1", "git status", "Laptop", 1);
            source.addImage("b1", "Phone", 2);
            source.addText("a2", "Meet at noon", "Laptop", 30);
            source.addText("u1", "from nowhere", "", 90);
        }

        function test_progressUntilReady() {
            source.setReady(false);
            page = createTemporaryObject(pageComponent, top, {source: source});
            verify(part("homeProgress").visible);
            compare(page.body, null);
            source.setReady(true);
            tryVerify(() => !!page.body);
            verify(!part("homeProgress").visible);
        }

        function test_emptyHistory() {
            openPage();
            verify(part("emptyHistory").visible);
            // What this screen offers: copying here, and the header's devices button.
            compare(part("emptyText").text,
                    "Nothing synced yet. Copy something here or on another device, or add a device with the \u201cAdd another device\u201d button at the top.");
            compare(part("addDeviceButton").tooltip, "Add another device");
            verify(!part("historyList").visible);
            compare(part("status").text, "Synced");
            verify(!part("toggleAllChip").visible);
            verify(!part("clearAllChip").visible);
        }

        function test_status_data() {
            return [
                {tag: "offline", connected: false, alive: true, text: "Reconnecting…", ok: false},
                {tag: "offline, sync stopped", connected: false, alive: false, text: "Reconnecting…", ok: false},
                {tag: "online", connected: true, alive: true, text: "Synced", ok: true},
                {tag: "online, sync stopped", connected: true, alive: false,
                 text: "Background sync stopped — retrying", ok: false},
            ];
        }
        function test_status(data) {
            source.setConnected(data.connected);
            World.setBackgroundSyncAlive(data.alive);
            openPage();
            const status = part("status");
            compare(status.text, data.text);
            compare(Qt.colorEqual(status.color, data.ok ? Ck.palette.textMuted : Ck.palette.danger), true);
            compare(Qt.colorEqual(part("statusDot").color, data.ok ? Ck.palette.accent : Ck.palette.danger), true);
            // The line follows the flag while shown.
            World.setBackgroundSyncAlive(!data.alive);
            if (data.connected)
                verify(part("status").text !== data.text);
        }

        // A device that does not sync both ways says so where the status line says
        // "Synced"; the connection's troubles still come first.
        function test_syncModeStatus_data() {
            return [
                {tag: "paused", mode: "paused", connected: true, alive: true, text: "Paused"},
                {tag: "only send", mode: "send", connected: true, alive: true, text: "Only sending"},
                {tag: "only receive", mode: "receive", connected: true, alive: true, text: "Only receiving"},
                {tag: "both ways", mode: "send-receive", connected: true, alive: true, text: "Synced"},
                {tag: "paused, offline", mode: "paused", connected: false, alive: true, text: "Reconnecting…"},
                {tag: "paused, sync stopped", mode: "paused", connected: true, alive: false,
                 text: "Background sync stopped — retrying"},
            ];
        }
        function test_syncModeStatus(data) {
            source.setConnected(data.connected);
            World.setBackgroundSyncAlive(data.alive);
            const mode = World.syncMode(data.mode);
            page = createTemporaryObject(pageComponent, top, {source: source, timeSource: clock,
                                                              syncMode: mode});
            tryVerify(() => !!page.body);
            compare(part("status").text, data.text);
            if (data.text === "Paused")
                verify(Qt.colorEqual(part("statusDot").color, Ck.palette.textFaint));
            // A change made while the page is shown (the settings, the tray, the CLI).
            mode.set(SyncModeSetting.SendReceive);
            if (data.connected && data.alive)
                compare(part("status").text, "Synced");
        }

        // Copies waiting for the relay are counted beside the status line until they go.
        function test_waitingLine() {
            source.setConnected(false);
            openPage();
            const waiting = part("waiting");
            verify(!waiting.visible);
            source.setWaiting(1);
            verify(waiting.visible);
            compare(waiting.text, "1 waiting to be sent");
            compare(part("status").text, "Reconnecting…");
            source.setWaiting(3);
            compare(waiting.text, "3 waiting to be sent");
            source.setWaiting(0);
            verify(!waiting.visible);
            compare(page.body.bodyState.waitingText, "");
        }

        // A copy the controller refused shows as a notice, in the controller's words.
        function test_notSentNotice() {
            openPage();
            source.refuse("Not sent: the text is 1,000,000 bytes, over the limit of 102,400 bytes.");
            compare(page.snackBar.current,
                    "Not sent: the text is 1,000,000 bytes, over the limit of 102,400 bytes.");
        }

        function test_chipsFollowDevicesAndCollapsedCount() {
            source.addText("a1", "one", "Laptop", 1);
            source.addText("a2", "two", "Laptop", 2);
            const state = openPage();
            verify(!part("toggleAllChip").visible, "one device: no chip");
            verify(part("clearAllChip").visible);

            source.addText("b1", "three", "Phone", 3);
            source.publish();
            compare(part("toggleAllChip").label, "Collapse");
            state.toggleDevice("Laptop");
            compare(part("toggleAllChip").label, "Collapse");
            state.toggleDevice("Phone");
            compare(part("toggleAllChip").label, "Expand");

            // Counts are compared, not members: {Laptop, Phone} against {Phone, Tablet}.
            source.removeItems(["a1", "a2"]);
            source.addText("c1", "four", "Tablet", 4);
            source.publish();
            compare(state.collapsed, ["Laptop", "Phone"]);
            compare(part("toggleAllChip").label, "Expand");
            World.resetHaptics();
            tap("toggleAllChip");
            compare(state.collapsed, []);
            compare(World.ticks, 1);
            compare(part("toggleAllChip").label, "Collapse");
            tap("toggleAllChip");
            compare(state.collapsed, ["Phone", "Tablet"]);
        }

        function test_groupHeaderCollapsesItsGroup() {
            threeDevices();
            openPage();
            const header = part("groupHeader-Laptop");
            compare(part("groupCount", header).text, "2");
            verify(card("a1") && card("a2"));
            mouseClick(header);
            compare(World.ticks, 1);
            tryVerify(() => !card("a1") && !card("a2"));
            compare(part("groupCount", header).text, "2");
            tryCompare(part("chevron", header), "rotation", -90);
            verify(!!card("b1"));
            verify(!!findChild(page, "groupHeader-Unknown device"));
        }

        function test_selectionModeTable() {
            threeDevices();
            const state = openPage();
            mousePress(card("a2"), 100, 30);
            tryCompare(state, "selecting", true, 2000);
            mouseRelease(card("a2"), 100, 30);
            compare(state.selected, ["a2"]);
            compare(World.ticks, 1);
            verify(part("selectionBar").visible);
            verify(!part("homeHeader").visible);
            compare(part("selectionCount").text, "1 selected");

            // Taps toggle instead of opening a preview.
            mouseClick(card("a1"));
            compare(state.selected, ["a2", "a1"]);
            compare(part("selectionCount").text, "2 selected");
            verify(!page.body.textPreview.visible);
            // A long press selects only that clip.
            state.enterSelection("u1");
            compare(state.selected, ["u1"]);
            tap("selectAllButton");
            compare(state.selectedCount, 4);
            tap("cancelSelectionButton");
            compare(state.selecting, false);
            compare(state.selected, []);
            // Unselecting the last clip ends selection mode.
            state.enterSelection("a1");
            mouseClick(card("a1"));
            compare(state.selecting, false);
            compare(World.ticks, 3, "ticks only for long presses");
        }

        function test_selectionModeHidesCopyAndSwipe() {
            threeDevices();
            const state = openPage();
            state.enterSelection("a1");
            const c = card("a2");
            verify(!part("copyButton", c).visible);
            verify(part("checkMark", c).visible);
            verify(part("checkMark", card("a1")).marked);
            mouseDrag(c, c.width - 20, 30, -c.width * 0.8, 0);
            compare(source.deleted.length, 0);
            compare(part("cardFrame", c).x, 0);
        }

        function test_selectionAfterRemoteDeletes() {
            threeDevices();
            const state = openPage();
            state.enterSelection("a1");
            source.removeItems(["a1"]);
            compare(state.selecting, true);
            compare(part("selectionCount").text, "0 selected");
            verify(!part("deleteSelectedButton").active);
            tap("deleteSelectedButton");
            compare(state.confirming, false);
            source.removeItems(["a2", "b1", "u1"]);
            compare(state.selecting, false);
            verify(part("emptyHistory").visible);
        }

        function test_deleteSelected_data() {
            return [
                {tag: "one", pick: ["a2"], title: "Delete 1 clip?", victims: ["a2"]},
                {tag: "two in list order", pick: ["u1", "a1"], title: "Delete 2 clips?", victims: ["a1", "u1"]},
            ];
        }
        function test_deleteSelected(data) {
            threeDevices();
            const state = openPage();
            state.enterSelection(data.pick[0]);
            for (let i = 1; i < data.pick.length; ++i)
                state.toggle(data.pick[i]);
            World.resetHaptics();
            tap("deleteSelectedButton");
            const dialog = page.body.confirmDialog;
            tryCompare(dialog, "opened", true);
            compare(part("confirmTitle", dialog.contentItem).text, data.title);
            compare(part("confirmMessage", dialog.contentItem).text,
                    "They'll be removed from all your devices. This can't be undone.");
            compare(World.thumps, 0);
            mouseClick(part("confirmButton", dialog.contentItem));
            tryVerify(() => source.deleted.length === 1);
            compare(source.deleted, [data.victims]);
            compare(World.thumps, 1);
            tryCompare(state, "selecting", false);
            compare(page.snackBar.current, "", "no notice after a multi-delete");
            tryCompare(dialog, "visible", false);
        }

        function test_confirmationsNotConfirmed_data() {
            return [{tag: "cancel"}, {tag: "tap outside"}, {tag: "escape"}];
        }
        function test_confirmationsNotConfirmed(data) {
            threeDevices();
            const state = openPage();
            state.enterSelection("a1");
            tap("deleteSelectedButton");
            const dialog = page.body.confirmDialog;
            tryCompare(dialog, "opened", true);
            if (data.tag === "cancel")
                mouseClick(part("cancelButton", dialog.contentItem));
            else if (data.tag === "tap outside")
                mouseClick(top, 5, 795);
            else
                keyClick(Qt.Key_Escape);
            tryCompare(dialog, "visible", false);
            compare(state.confirming, false);
            compare(source.deleted.length, 0);
            compare(state.selecting, true);
            compare(state.selected, ["a1"]);
            compare(World.thumps, 0);
        }

        function test_failedMultiDeleteKeepsSelection() {
            threeDevices();
            source.mode = "fail";
            source.removeOnDelete = false;
            const state = openPage();
            state.enterSelection("a1");
            state.toggle("b1");
            state.deleteSelected();
            state.answerConfirmation(true);
            tryCompare(source, "finished", 1);
            compare(state.selecting, true);
            compare(state.selected, ["a1", "b1"]);
        }

        function test_clearAll() {
            threeDevices();
            source.mode = "hold";
            const state = openPage();
            tap("clearAllChip");
            const dialog = page.body.confirmDialog;
            tryCompare(dialog, "opened", true);
            compare(part("confirmTitle", dialog.contentItem).text, "Clear all clips?");
            compare(part("confirmMessage", dialog.contentItem).text,
                    "This removes every clip from all your devices. Anything not saved elsewhere is gone for good.");
            compare(part("confirmButton", dialog.contentItem).Accessible.name, "Clear all");
            mouseClick(part("confirmButton", dialog.contentItem));
            tryCompare(source, "clears", 1);
            compare(World.thumps, 1);
            source.release();
            tryCompare(source, "finished", 1);
            compare(page.snackBar.current, "");
            verify(part("emptyHistory").visible);
        }

        function test_clearAllCancelled() {
            threeDevices();
            const state = openPage();
            state.clearAll();
            state.answerConfirmation(false);
            wait(0);
            compare(source.clears, 0);
            compare(World.thumps, 0);
        }

        function test_copyButtonNoticeAfterTheCopy() {
            threeDevices();
            source.mode = "hold";
            openPage();
            mouseClick(part("copyButton", card("a2")));
            compare(source.applied, ["a2"]);
            verify(!page.body.textPreview.visible, "the copy button is not a tap on the card");
            compare(page.snackBar.current, "");
            source.release();
            tryCompare(page.snackBar, "current", "Copied to clipboard");
        }

        // A copy held back here: its card says why, and its Send button (not a tap on the
        // card) sends it; no other card offers to.
        function test_heldCardSendsOnlyFromItsButton() {
            threeDevices();
            source.hold("b1", "Not sent: larger than 10 MB.");
            const state = openPage();
            compare(part("cardNotSent", card("b1")).text, "Not sent: larger than 10 MB.");
            verify(!findChild(card("a1"), "sendButton"));
            tap("sendButton", card("b1"));
            compare(source.sent, ["b1"]);
            verify(!page.body.imagePreview || !page.body.imagePreview.visible);
            state.send("a1");
            compare(source.sent, ["b1"]);
            state.enterSelection("a1");
            verify(!part("sendButton", card("b1")).visible);
        }

        // Only files this device saved offer their folder; one that cannot be shown says
        // which folder it was.
        function test_openFolderOnFilesSavedHere() {
            threeDevices();
            source.addFiles("f1", "Phone", 3, ["report.pdf", "notes.txt"], "/home/ann/Downloads/Dovrel");
            source.addFiles("f2", "Phone", 4, ["held.zip"], "");
            const state = openPage();
            verify(!findChild(card("a1"), "openFolderButton"));
            verify(!findChild(card("b1"), "openFolderButton"));
            verify(!findChild(card("f2"), "openFolderButton"));
            tap("openFolderButton", card("f1"));
            compare(source.openedFolders, ["f1"]);
            compare(source.applied, []);
            verify(!page.body.textPreview || !page.body.textPreview.visible);
            compare(page.snackBar.current, "");

            state.openFolder("f2");
            compare(source.openedFolders, ["f1"]);

            source.opensFolders = false;
            tap("openFolderButton", card("f1"));
            compare(source.openedFolders, ["f1", "f1"]);
            compare(page.snackBar.current,
                    "The folder could not be opened: /home/ann/Downloads/Dovrel");

            state.enterSelection("a1");
            tryVerify(() => !findChild(card("f1"), "openFolderButton"));
        }

        function test_failedCopyShowsNothing() {
            threeDevices();
            source.mode = "fail";
            const state = openPage();
            state.copy("a1");
            tryCompare(source, "finished", 1);
            compare(page.snackBar.current, "");
        }

        function test_noticeOnlyWhileTheBodyIsShown() {
            threeDevices();
            source.mode = "hold";
            const state = openPage();
            state.copy("a1");
            source.setReady(false);
            tryVerify(() => !page.body);
            source.release();
            tryCompare(source, "finished", 1);
            compare(page.snackBar.current, "");
        }

        function test_swipe_data() {
            return [
                {tag: "past the threshold", to: 0.55, back: 0, deletes: true, ticks: 1},
                {tag: "short of it", to: 0.3, back: 0, deletes: false, ticks: 0},
                {tag: "across and back", to: 0.6, back: 0.2, deletes: false, ticks: 2},
            ];
        }
        function test_swipe(data) {
            threeDevices();
            openPage();
            const c = card("a2");
            const y = 30;
            // Away from the card's buttons, which take their own presses.
            const x0 = c.width * 0.55;
            const move = f => mouseMove(c, x0 - c.width * f, y, -1, Qt.LeftButton);
            mousePress(c, x0, y);
            for (let f = 0.02; f <= data.to; f += 0.04)
                move(f);
            move(data.to);
            if (data.back > 0) {
                for (let f = data.to; f >= data.back; f -= 0.04)
                    move(f);
                move(data.back);
            }
            mouseRelease(c, x0 - c.width * (data.back || data.to), y);
            compare(World.ticks, data.ticks);
            if (data.deletes) {
                compare(source.deleted, [["a2"]]);
                compare(World.thumps, 1);
                tryCompare(page.snackBar, "current", "Clip deleted");
                tryVerify(() => !card("a2"));
            } else {
                compare(source.deleted.length, 0);
                tryCompare(part("cardFrame", c), "x", 0);
            }
        }

        function test_swipeOnlyTowardsTheStart() {
            threeDevices();
            openPage();
            const c = card("a1");
            mouseDrag(c, 30, 30, c.width * 0.7, 0);
            compare(source.deleted.length, 0);
            compare(part("cardFrame", c).x, 0);
        }

        function test_swipeSpringsBackUntilPublished() {
            threeDevices();
            source.removeOnDelete = false;
            openPage();
            const c = card("a1");
            mouseDrag(c, c.width * 0.75, 30, -c.width * 0.6, 0);
            compare(source.deleted, [["a1"]]);
            tryCompare(part("cardFrame", c), "x", 0);
            verify(!!card("a1"), "the card stays until the history goes without it");
            source.removeItems(["a1"]);
            tryVerify(() => !card("a1"));
        }

        function test_textPreview() {
            source.addText("t1", "x".repeat(120), "Laptop", 5);
            source.addText("t2", "hello there", "", 5);
            source.mode = "hold";
            openPage();
            mouseClick(card("t1"), 80, 20);
            const sheet = page.body.textPreview;
            tryCompare(sheet, "opened", true);
            compare(part("previewMeta", sheet.contentItem).text, "· Laptop · 5m · 120 chars");
            compare(part("previewText", sheet.contentItem).text, "x".repeat(120));
            verify(sheet.height <= page.height * 0.72 + 0.5);
            mouseClick(part("previewCopy", sheet.contentItem));
            compare(sheet.opened, false, "closes before the copy finishes");
            compare(page.body.bodyState.preview.open, false);
            compare(source.applied, ["t1"]);
            compare(page.snackBar.current, "");
            source.release();
            tryCompare(page.snackBar, "current", "Copied to clipboard");

            source.mode = "succeed";
            tryCompare(sheet, "visible", false);
            mouseClick(card("t2"), 80, 20);
            tryCompare(sheet, "opened", true);
            compare(part("previewMeta", sheet.contentItem).text, "· 5m · 11 chars");
            mouseClick(part("previewDelete", sheet.contentItem));
            compare(sheet.opened, false);
            compare(page.body.confirmDialog.visible, false, "no confirmation");
            compare(source.deleted, [["t2"]]);
            compare(World.thumps, 1);
            tryCompare(page.snackBar, "current", "Clip deleted");
        }

        function test_longTextScrollsInsideTheSheet() {
            source.addText("t1", "A long line of words. ".repeat(400), "Laptop", 5);
            openPage();
            mouseClick(card("t1"), 80, 20);
            const sheet = page.body.textPreview;
            tryCompare(sheet, "opened", true);
            fuzzyCompare(sheet.height, page.height * 0.72, 1);
            const scroller = part("previewScroller", sheet.contentItem);
            verify(scroller.contentHeight > scroller.height);
        }

        function test_previewDoesNotFollowTheHistory() {
            source.addText("t1", "kept", "Laptop", 5);
            const state = openPage();
            state.openPreview("t1");
            const sheet = page.body.textPreview;
            tryCompare(sheet, "opened", true);
            source.removeItems(["t1"]);
            compare(sheet.visible, true);
            compare(part("previewText", sheet.contentItem).text, "kept");
            mouseClick(part("previewCopy", sheet.contentItem));
            compare(source.applied, ["t1"], "the clip shown is copied even after it left");
        }

        function test_imageWithoutBytesOpensTheTextSheet() {
            source.addImage("i1", "Phone", 5, false);
            openPage();
            compare(findChild(card("i1"), "thumbnail").visible, false);
            compare(part("cardMeta", card("i1")).text, "PNG · 0 KB · 5m");
            mouseClick(card("i1"), 80, 20);
            const sheet = page.body.textPreview;
            tryCompare(sheet, "opened", true);
            compare(part("previewText", sheet.contentItem).text, "bm90IGFuIGltYWdl");
            compare(page.body.imagePreview.visible, false);
        }

        function test_imagePreview() {
            source.addImage("i1", "Phone", 5);
            openPage();
            const c = card("i1");
            compare(part("cardTitle", c).text, "Image");
            verify(part("thumbnail", c).visible);
            const thumbnail = part("thumbnailImage", c);
            tryCompare(thumbnail, "status", Image.Ready);
            // Decoded 128 pixels wide, whatever the picture's size.
            compare(thumbnail.sourceSize, Qt.size(128, 80));
            mouseClick(c, 120, 20);
            const viewer = page.body.imagePreview;
            tryCompare(viewer, "opened", true);
            verify(/^PNG · \d+ KB · Phone · 5m$/.test(part("previewMeta", viewer.contentItem).text));
            compare(Qt.colorEqual(viewer.background.color, "#141310"), true);
            const image = part("previewImage", viewer.contentItem);
            tryCompare(image, "status", Image.Ready);
            compare(image.sourceSize, Qt.size(320, 200));
            const before = image.width;
            viewer.zoomAt(2, 100, 100);
            compare(image.width, before * 2);
            viewer.zoomAt(100, 100, 100);
            compare(image.width, before * 8, "zoom stops at 8x");
            viewer.zoomAt(0.001, 100, 100);
            compare(image.width, before, "and never goes below the fitted size");

            mouseClick(part("previewCopy", viewer.contentItem));
            compare(viewer.opened, false);
            compare(source.applied, ["i1"]);
            tryCompare(page.snackBar, "current", "Copied to clipboard");
        }

        function test_imagePreviewCloseChangesNothing() {
            source.addImage("i1", "Phone", 5);
            openPage();
            mouseClick(card("i1"), 120, 20);
            const viewer = page.body.imagePreview;
            tryCompare(viewer, "opened", true);
            mouseClick(part("previewClose", viewer.contentItem));
            tryCompare(viewer, "visible", false);
            compare(source.applied, []);
            compare(source.deleted, []);
        }

        function test_keyDialog() {
            source.addText("a1", "one", "Laptop", 1);
            openPage();
            tap("addDeviceButton");
            const dialog = page.keyDialog;
            tryCompare(dialog, "opened", true);
            compare(part("qrCode", dialog.contentItem).text, "S2V5IGZvciB0ZXN0cw==");
            compare(part("qrCode", dialog.contentItem).Accessible.name, "qr code");
            compare(part("keyText", dialog.contentItem).text, "S2V5IGZvciB0ZXN0cw==");
            mouseClick(part("copyKeyButton", dialog.contentItem));
            compare(World.clipboardText(), "S2V5IGZvciB0ZXN0cw==");
            tryCompare(dialog, "visible", false);
            compare(page.snackBar.current, "Key copied");
        }

        function test_headerActions() {
            openPage();
            const unpair = createTemporaryObject(signalSpyComponent, top,
                                                 {target: page, signalName: "unpairRequested"});
            const settings = createTemporaryObject(signalSpyComponent, top,
                                                   {target: page, signalName: "openSettingsRequested"});
            tap("settingsButton");
            compare(settings.count, 1);
            compare(part("addDeviceButton").tooltip, "Add another device");
            compare(part("settingsButton").tooltip, "Settings");
            compare(part("unpairButton").tooltip, "Unpair this device");
        }

        // Unpairing asks first, from the header and through askUnpair (the settings' row).
        function test_unpairAsksFirst_data() {
            return [
                {tag: "header, cancel", header: true, confirm: false},
                {tag: "header, unpair", header: true, confirm: true},
                {tag: "settings, escape", header: false, confirm: false},
                {tag: "settings, unpair", header: false, confirm: true},
            ];
        }
        function test_unpairAsksFirst(data) {
            source.addText("a1", "one", "Laptop", 1);
            openPage();
            const unpair = createTemporaryObject(signalSpyComponent, top,
                                                 {target: page, signalName: "unpairRequested"});
            if (data.header)
                tap("unpairButton");
            else
                page.askUnpair();
            const dialog = page.body.confirmDialog;
            tryCompare(dialog, "opened", true);
            compare(unpair.count, 0, "nothing happens before the answer");
            compare(part("confirmTitle", dialog.contentItem).text, "Unpair this device?");
            compare(part("confirmMessage", dialog.contentItem).text,
                    "The key will be removed from this device. It stops syncing until you pair it again.");
            compare(part("confirmButton", dialog.contentItem).Accessible.name, "Unpair");
            compare(part("cancelButton", dialog.contentItem).Accessible.name, "Cancel");
            if (data.confirm)
                mouseClick(part("confirmButton", dialog.contentItem));
            else if (data.header)
                mouseClick(part("cancelButton", dialog.contentItem));
            else
                keyClick(Qt.Key_Escape);
            tryCompare(dialog, "visible", false);
            // The answer reaches the asking task after the click has been handled.
            if (data.confirm) {
                tryCompare(unpair, "count", 1);
            } else {
                wait(20);
                compare(unpair.count, 0);
            }
            compare(source.deleted, [], "the history is left alone");
        }

        // Right click, the Menu key or Shift+F10 on a card open its menu; each entry acts
        // on that card's clip, and Delete deletes it at once.
        function test_contextMenu_data() {
            return [
                {tag: "copy", open: "right click", entry: "menuCopy"},
                {tag: "open", open: "menu key", entry: "menuOpen"},
                {tag: "select", open: "shift+f10", entry: "menuSelect"},
                {tag: "delete", open: "right click", entry: "menuDelete"},
                {tag: "pin", open: "menu key", entry: "menuPin"},
            ];
        }
        function test_contextMenu(data) {
            threeDevices();
            const state = openPage();
            const c = card("a2");
            if (data.open === "right click") {
                mouseClick(c, c.width * 0.5, 20, Qt.RightButton);
            } else {
                focusCard("a2");
                if (data.open === "menu key")
                    keyClick(Qt.Key_Menu);
                else
                    keyClick(Qt.Key_F10, Qt.ShiftModifier);
            }
            const menu = page.body.list.menu;
            tryCompare(menu, "opened", true);
            compare(menu.hash, "a2");
            const labels = [];
            for (let i = 0; i < menu.count; ++i)
                labels.push(menu.itemAt(i).text);
            compare(labels, ["Copy", "Open", "Select", "Pin", "Delete"]);
            compare(source.applied, [], "right click is no tap");
            verify(!page.body.textPreview.visible);
            mouseClick(part(data.entry, menu.contentItem));
            tryCompare(menu, "visible", false);
            if (data.entry === "menuCopy") {
                compare(source.applied, ["a2"]);
                tryCompare(page.snackBar, "current", "Copied to clipboard");
            } else if (data.entry === "menuOpen") {
                tryCompare(page.body.textPreview, "opened", true);
                compare(part("previewText", page.body.textPreview.contentItem).text, "Meet at noon");
            } else if (data.entry === "menuSelect") {
                compare(state.selecting, true);
                compare(state.selected, ["a2"]);
            } else if (data.entry === "menuPin") {
                compare(source.pinRequests, ["pin a2"]);
                tryCompare(page.snackBar, "current", "Clip pinned");
            } else {
                compare(page.body.confirmDialog.visible, false, "one clip goes without asking");
                compare(source.deleted, [["a2"]]);
                tryCompare(page.snackBar, "current", "Clip deleted");
            }
        }

        // Pinned clips head the list in a "Pinned" group, also one that left the history;
        // a card's pin button pins, Ctrl+P on a pinned card unpins, and taking a card out
        // of the pinned group unpins it without deleting the clip.
        function test_pinnedGroup() {
            threeDevices();
            source.addPinned("a2");
            const state = openPage();
            const header = part("groupHeader-:pinned", page.body.list);
            compare(header.label, "Pinned");
            compare(state.hasPinned, true);
            const pinnedRow = page.body.list.itemAtIndex(1);
            verify(pinnedRow);
            compare(pinnedRow.hash, "a2");
            compare(pinnedRow.pinned, true);
            compare(part("pinButton", card("a1")).Accessible.name, "Pin");
            mouseClick(part("pinButton", card("a1")));
            compare(source.pinRequests, ["pin a1"]);
            tryCompare(page.snackBar, "current", "Clip pinned");
            focusCard("a1");
            keyClick(Qt.Key_P, Qt.ControlModifier);
            compare(source.pinRequests, ["pin a1", "unpin a1"]);
            tryCompare(page.snackBar, "current", "Clip unpinned");
            mouseClick(part("deleteButton", pinnedRow));
            compare(source.pinRequests, ["pin a1", "unpin a1", "unpin a2"]);
            compare(source.deleted, [], "unpinning deletes nothing");
            source.addPinned("a2");
            source.removeItems(["a1", "b1", "a2", "u1"]);
            tryCompare(state, "hasItems", false);
            verify(part("historyList").visible, "pins show with an empty history");
            verify(!part("emptyHistory").visible);
        }

        // The search narrows the pinned group too, and a clip found only among the pins is
        // a match: the page does not say that nothing matches above it.
        function test_searchNarrowsThePins() {
            threeDevices();
            source.addPinned("a2");
            source.removeItems(["a2"]);
            const state = openPage();
            state.searchText = "noon";
            compare(state.noMatches, false);
            verify(findChild(page.body.list, "groupHeader-:pinned"), "the pin that matches");
            state.searchText = "no such clip";
            compare(state.noMatches, true);
            tryVerify(() => !findChild(page.body.list, "groupHeader-:pinned"), 2000,
                      "a pin that does not match goes");
        }

        // With clips pinned, clearing asks whether the pins go too.
        function test_clearAllWithPins_data() {
            return [
                {tag: "history only", button: "confirmButton", pinClears: 0},
                {tag: "history and pins", button: "confirmAltButton", pinClears: 1},
            ];
        }
        function test_clearAllWithPins(data) {
            threeDevices();
            source.addPinned("a1");
            openPage();
            tap("clearAllChip");
            const dialog = page.body.confirmDialog;
            tryCompare(dialog, "opened", true);
            compare(part("confirmButton", dialog.contentItem).Accessible.name, "Clear history");
            compare(part("confirmAltButton", dialog.contentItem).Accessible.name,
                    "Clear history and pins");
            mouseClick(part(data.button, dialog.contentItem));
            tryCompare(source, "clears", 1);
            tryCompare(source, "pinClears", data.pinClears);
        }

        // A card shows its delete button while the pointer is over it or it has the focus;
        // the button deletes that clip at once.
        function test_deleteButton() {
            threeDevices();
            openPage();
            const c = card("a2");
            const button = part("deleteButton", c);
            compare(button.opacity, 0);
            compare(part("deleteButton", card("a1")).opacity, 0);
            mouseMove(c, c.width * 0.3, 20);
            tryCompare(button, "opacity", 1);
            compare(part("deleteButton", card("a1")).opacity, 0, "only the card under the pointer");
            mouseMove(top, 5, 795);
            tryCompare(button, "opacity", 0);
            focusCard("a2");
            compare(button.opacity, 1, "shown with the card's focus");
            mouseClick(button);
            compare(page.body.confirmDialog.visible, false);
            compare(source.deleted, [["a2"]]);
            compare(World.thumps, 1);
            tryCompare(page.snackBar, "current", "Clip deleted");
        }

        // The whole page by keyboard: Tab reaches the cards, Enter opens one and Escape
        // or Alt+Left close it, Delete deletes the focused clip (the selection after asking
        // when it is part of one), Ctrl+A selects every clip while selecting and Escape
        // ends selecting, Ctrl+, opens the settings.
        function focusCard(hash) {
            const target = card(hash);
            for (let i = 0; i < 40 && !target.activeFocus; ++i)
                keyClick(Qt.Key_Tab);
            verify(target.activeFocus, "Tab reaches card " + hash);
            return target;
        }
        function test_keyboardOpensAndClosesThePreview_data() {
            return [
                {tag: "escape", key: Qt.Key_Escape, modifiers: Qt.NoModifier, image: false},
                {tag: "alt+left", key: Qt.Key_Left, modifiers: Qt.AltModifier, image: false},
                {tag: "image, alt+left", key: Qt.Key_Left, modifiers: Qt.AltModifier, image: true},
            ];
        }
        function test_keyboardOpensAndClosesThePreview(data) {
            if (data.image)
                source.addImage("t1", "Laptop", 5);
            else
                source.addText("t1", "hello there", "Laptop", 5);
            openPage();
            const target = focusCard("t1");
            if (!data.image) {
                compare(target.Accessible.name, "hello there");
                compare(target.Accessible.description, "5m");
            }
            const sheet = data.image ? page.body.imagePreview : page.body.textPreview;
            keyClick(Qt.Key_Return);
            tryCompare(sheet, "opened", true);
            keyClick(data.key, data.modifiers);
            tryCompare(sheet, "visible", false);
            compare(page.body.bodyState.preview.open, false);
            compare(source.applied, []);
            compare(source.deleted, []);
        }
        // One clip goes at once; a selection it is part of, after asking.
        function test_deleteKey_data() {
            return [
                {tag: "one clip", selection: [], deleted: [["t2"]], asks: false, notice: "Clip deleted"},
                {tag: "part of a selection", selection: ["t1", "t2"], deleted: [["t1", "t2"]],
                 asks: true, notice: ""},
            ];
        }
        function test_deleteKey(data) {
            source.addText("t1", "first", "Laptop", 5);
            source.addText("t2", "second", "Laptop", 9);
            const state = openPage();
            for (const hash of data.selection)
                state.selecting ? state.toggle(hash) : state.enterSelection(hash);
            focusCard("t2");
            keyClick(Qt.Key_Delete);
            const dialog = page.body.confirmDialog;
            if (data.asks) {
                tryCompare(dialog, "opened", true);
                compare(part("confirmTitle", dialog.contentItem).text, "Delete 2 clips?");
                compare(source.deleted, [], "nothing is deleted before the answer");
                // The confirm button has the focus through Tab, as any button does.
                const confirm = part("confirmButton", dialog.contentItem);
                for (let i = 0; i < 5 && !confirm.activeFocus; ++i)
                    keyClick(Qt.Key_Tab);
                verify(confirm.activeFocus);
                keyClick(Qt.Key_Return);
                tryCompare(dialog, "visible", false);
            } else {
                compare(dialog.visible, false);
            }
            tryCompare(source, "deleted", data.deleted);
            tryCompare(page.snackBar, "current", data.notice);
        }
        function test_selectAllAndCancelByKeyboard() {
            threeDevices();
            const state = openPage();
            keyClick(Qt.Key_A, Qt.ControlModifier);
            compare(state.selecting, false, "Ctrl+A selects nothing outside selection mode");
            state.enterSelection("a1");
            keyClick(Qt.Key_A, Qt.ControlModifier);
            compare(state.selectedCount, 4);
            keyClick(Qt.Key_Escape);
            compare(state.selecting, false);
            compare(state.selectedCount, 0);
        }
        // While searching, "select all" takes only the clips on screen: a clip the search
        // hides is never chosen for deleting. Closing the search shows every clip again.
        function test_selectAllWhileSearchingTakesOnlyMatches() {
            threeDevices();
            const state = openPage();
            state.searchText = "GIT";
            compare(state.searching, true);
            state.enterSelection("a1");
            state.selectAll();
            compare(state.selected, ["a1"]);
            state.exitSelection();
            state.searchText = "no such clip";
            compare(state.noMatches, true);
            state.closeSearch();
            compare(state.searching, false);
            compare(state.noMatches, false);
            compare(state.searchText, "");
            state.enterSelection("a1");
            state.selectAll();
            compare(state.selectedCount, 4);
        }
        function test_settingsShortcut() {
            openPage();
            const settings = createTemporaryObject(signalSpyComponent, top,
                                                   {target: page, signalName: "openSettingsRequested"});
            keyClick(Qt.Key_Comma, Qt.ControlModifier);
            compare(settings.count, 1);
        }

        function test_refreshMovesRelativeTimes() {
            source.addText("a1", "one", "Laptop", 0.5);
            const state = openPage();
            const meta = part("cardMeta", card("a1"));
            compare(meta.text, "just now");
            clock.minutes = 0.6;
            compare(meta.text, "just now", "nothing moves until the refresh");
            state.refresh();
            compare(meta.text, "1m");
        }

        function test_timesRefreshOnlyWhileOnScreen() {
            source.addText("a1", "one", "Laptop", 0.5);
            const state = openPage();
            const meta = part("cardMeta", card("a1"));
            verify(state.shown, "the refresh runs while the page is on screen");
            const win = page.Window.window;
            win.hide();
            tryCompare(state, "shown", false);
            clock.minutes = 0.6;
            win.show();
            tryCompare(state, "shown", true);
            compare(meta.text, "1m", "coming back on screen refreshes the times at once");
        }

        function test_codeUsesTheMonospaceFace() {
            source.addText("a1", "git status", "Laptop", 1);
            source.addText("a2", "Git status", "Laptop", 2);
            openPage();
            compare(part("cardTitle", card("a1")).font.family, "IBM Plex Mono");
            compare(part("cardTitle", card("a2")).font.family, "Instrument Sans");
        }

        function test_newNoticeReplacesTheOneShown() {
            openPage();
            page.snack("first");
            page.snack("second");
            compare(page.snackBar.current, "second");
        }
    }

    Component {
        id: signalSpyComponent
        SignalSpy {}
    }
}
