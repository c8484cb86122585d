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

# Inside the session: start the secret service with an unlocked login keyring.
# The password only guards this throw-away keyring.
eval "$(printf 'dovrel-test-session' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
"$@"
