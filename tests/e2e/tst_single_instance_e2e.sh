#!/usr/bin/env bash
# The real application on the test session's display: started at login (--hidden) on a
# paired device it stays out of sight; a later start brings that window to the front and
# ends at once; a later start at login leaves it as it is.
#   tst_single_instance_e2e.sh DOVREL DOVREL_CLI
set -euo pipefail
dovrel=${1:?}
cli=${2:?}
export QT_QPA_PLATFORM=xcb
# This test's own settings, queue and runtime directory.
scratch=$(mktemp -d)
export XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache
export XDG_RUNTIME_DIR=$scratch/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
first=
cleanup() {
    if [ -n "$first" ]; then kill "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true; fi
    "$cli" unpair >/dev/null 2>&1 || true
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Whether a window of the program is mapped on the display. xwininfo gives up on the tree
# when another program's window goes away while it walks it (other tests share the
# display), so the tree is read again until it is whole. xwininfo without a window id
# waits for a click, so it is only asked about a window that was found.
shown() {
    local tree= id
    for _ in $(seq 20); do
        tree=$(xwininfo -root -tree 2>/dev/null) && break
        tree=
        sleep 0.05
    done
    [ -n "$tree" ] || fail "the display's window tree could not be read"
    id=$(sed -n 's/^ *\(0x[0-9a-f]*\) "Dovrel": ("dovrel".*/\1/p' <<<"$tree" | head -1)
    [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'
}

"$cli" keygen | "$cli" pair >/dev/null

"$dovrel" --hidden & first=$!
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/dovrel-app" ] && break; sleep 0.1; done
[ -S "$XDG_RUNTIME_DIR/dovrel-app" ] || fail "the first start does not listen for later ones"
sleep 2
shown && fail "started with --hidden, the window shows"

timeout 10 "$dovrel" --hidden || fail "a later start at login did not end with 0"
sleep 1
shown && fail "a later start at login brought the window up"

timeout 10 "$dovrel" || fail "a later start did not end with 0"
for _ in $(seq 50); do shown && break; sleep 0.1; done
shown || fail "a later start did not bring the running window to the front"
kill -0 "$first" || fail "the running program ended"
echo "single instance OK"
