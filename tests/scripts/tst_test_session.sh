#!/usr/bin/env bash
# The throw-away desktop session gives a working secret service and takes it down with
# itself: a machine that runs the suite many times must not collect keyring daemons.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# A session of its own, even when this test already runs inside one.
env -u DOVREL_IN_TEST_SESSION "$root/scripts/test-session.sh" bash -c '
    # Every keyring daemon of this session: the ones started with its home.
    for pid in $(pgrep -f gnome-keyring-daemon); do
        if tr "\0" "\n" </proc/"$pid"/environ 2>/dev/null | grep -qx "HOME=$HOME"; then
            echo "keyring $pid"
        fi
    done
    printf secret | secret-tool store --label=probe dovrel-test probe
    echo "lookup $(secret-tool lookup dovrel-test probe)"
' >"$out" 2>/dev/null

keyrings=$(sed -n 's/^keyring //p' "$out")
if [ -z "$keyrings" ]; then
    echo "FAIL: no keyring daemon ran inside the session" >&2
    exit 1
fi
if ! grep -qx 'lookup secret' "$out"; then
    echo "FAIL: the session's secret service did not keep a secret" >&2
    exit 1
fi
for keyring in $keyrings; do
    # A zombie counts too: nobody reaps it once its session is gone.
    if kill -0 "$keyring" 2>/dev/null; then
        echo "FAIL: keyring daemon $keyring outlived its session" >&2
        exit 1
    fi
done
echo "1 passed, 0 failed"
