"""Drives the Dovrel window of the given process through AT-SPI, by accessible names
only, as a screen reader user or an automation tool would: generate a key, pair, wait
for a clip sent by another device, open its preview and copy it.

    drive_app.py PID KEY_FILE SEND_COMMAND...

SEND_COMMAND is run once the device is paired, after KEY_FILE holds the group key; it
sends the clip "Hello from the phone" from another device. Exits non-zero with a reason
on the first step that fails.
"""
import subprocess
import sys
import time

import pyatspi

CLIP = "Hello from the phone"


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def application(pid):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.get_process_id() == pid:
                return app
        time.sleep(0.2)
    fail("the application does not show on the accessibility bus")


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def showing(node):
    states = node.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def find_all(app, role, name):
    return [n for n in walk(app) if n.getRoleName() == role and n.name == name and showing(n)]


def wait_for(app, role, name, timeout=20, description=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = [n for n in find_all(app, role, name)
                 if description is None or n.description == description]
        if found:
            return found[0]
        time.sleep(0.1)
    fail("no %s named %r" % (role, name))


def press(node):
    actions = node.queryAction()
    for i in range(actions.nActions):
        if actions.getName(i) == "Press":
            actions.doAction(i)
            return
    fail("%r cannot be pressed" % node.name)


def main():
    pid = int(sys.argv[1])
    key_file = sys.argv[2]
    send = sys.argv[3:]
    app = application(pid)

    press(wait_for(app, "push button", "Generate a new key"))
    # The key as a screen reader reads it out of the field.
    field = wait_for(app, "text", "Group key")
    deadline = time.monotonic() + 10
    key = ""
    while len(key) != 44 and time.monotonic() < deadline:
        text = field.queryText()
        key = text.getText(0, text.characterCount).strip()
        time.sleep(0.1)
    if len(key) != 44:
        fail("the group key field holds %r" % key)
    with open(key_file, "w") as f:
        f.write(key + "\n")
    press(wait_for(app, "push button", "Pair this device"))
    # The home page.
    wait_for(app, "push button", "Settings")

    sent = subprocess.run(send, capture_output=True, text=True, timeout=30)
    if sent.returncode != 0:
        fail("the other device could not send: " + sent.stderr)

    card = wait_for(app, "push button", CLIP)
    # Something else on the clipboard first, so that only the preview's copy brings the
    # clip back.
    subprocess.run(["xclip", "-selection", "clipboard"], input="copied elsewhere",
                   text=True, check=True, timeout=10)
    press(card)
    # The preview's "Copy"; each card's own copy button names its clip in its description.
    press(wait_for(app, "push button", "Copy", description=""))
    wait_for(app, "alert", "Copied to clipboard")
    print("driven by accessible names: key, pairing, clip, preview, copy")


main()
