#!/usr/bin/env bash
# Runs a command the way a desktop session would offer it to Dovrel: an X display
# (Xvfb), a D-Bus session bus and an unlocked gnome-keyring for the key store. Every
# per-user directory points into a throw-away folder, so tests never see or change
# the real user's settings, keys or queue.
#   scripts/test-session.sh ctest --output-on-failure
set -euo pipefail

if [ -z "${DOVREL_IN_TEST_SESSION:-}" ]; then
    scratch=$(mktemp -d /tmp/dovrel-session.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch"/{home,config,data,cache,runtime}
    chmod 700 "$scratch/runtime"
    export DOVREL_IN_TEST_SESSION=1
    export HOME="$scratch/home"
    export XDG_CONFIG_HOME="$scratch/config"
    export XDG_DATA_HOME="$scratch/data"
    export XDG_CACHE_HOME="$scratch/cache"
    export XDG_RUNTIME_DIR="$scratch/runtime"
    # xvfb-run picks a free display; dbus-run-session gives the session bus and
    # tears it down with every daemon started on it.
    status=0
    xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
        dbus-run-session -- "$0" "$@" || status=$?
    exit "$status"
fi

# Inside the session: the secret service with an unlocked login keyring, kept in the
# foreground as a child of this script so that it ends with the session instead of
# outliving it (a daemonised keyring would stay behind with its home deleted).
# The password only guards this throw-away keyring.
printf 'dovrel-test-session' |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
keyring=$!
stop_keyring() {
    kill "$keyring" 2>/dev/null || true
    wait "$keyring" 2>/dev/null || true
}
trap stop_keyring EXIT

# Ready once it owns the secret service's name on the session bus.
for _ in $(seq 1 100); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q 'boolean true'; then
        break
    fi
    if ! kill -0 "$keyring" 2>/dev/null; then
        echo "test-session: gnome-keyring-daemon did not start" >&2
        exit 1
    fi
    sleep 0.1
done

status=0
"$@" || status=$?
exit "$status"
