#!/usr/bin/env bash
# Installs what is missing, builds, and starts a local relay (history kept in SQLite
# under the user's data directory, release manifest and packages served from its public
# directory) and the application.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
build="${DOVREL_BUILD_DIR:-$root/build}"
DOVREL_BUILD_DIR="$build" "$root/scripts/build.sh"

relay_pid=""
stop_relay() {
    if [ -n "$relay_pid" ]; then
        kill "$relay_pid" 2>/dev/null || true
        wait "$relay_pid" 2>/dev/null || true
        relay_pid=""
    fi
}
# The fresh build of the web client, so that http://127.0.0.1:8787/app/ works at once.
web_args=()
if [ -f "$build/web/index.html" ]; then
    web_args=(--web-dir "$build/web")
fi
if [ -x "$build/relay/dovrel-relay" ]; then
    data="${XDG_DATA_HOME:-$HOME/.local/share}/dovrel-relay"
    mkdir -p "$data/public"
    chmod 700 "$data"
    # Large clips on huge pages and a kept heap top, as the service unit runs the relay.
    GLIBC_TUNABLES="${GLIBC_TUNABLES:-glibc.malloc.hugetlb=1:glibc.malloc.top_pad=67108864}" \
        "$build/relay/dovrel-relay" --listen 127.0.0.1:8787 --store "sqlite:$data/history.db" \
        --public-dir "$data/public" ${web_args[@]+"${web_args[@]}"} &
    relay_pid=$!
    trap stop_relay EXIT
    trap 'exit 130' INT TERM
    # The application replaces this shell below (exec), which ends the EXIT trap with
    # it: a watcher stops the relay once this process, shell or application, is gone.
    ( tail --pid=$$ -f /dev/null 2>/dev/null; kill "$relay_pid" 2>/dev/null || true ) &
    echo "relay: ws://127.0.0.1:8787/ (history in $data/history.db;" \
        "version.json and downloads/ served from $data/public)"
    if [ ${#web_args[@]} -gt 0 ]; then
        echo "web client: http://127.0.0.1:8787/app/"
    fi
else
    echo "The relay (dovrel-relay) is not built yet; nothing to start."
fi
if [ -x "$build/src/dovrel" ]; then
    exec "$build/src/dovrel"
else
    echo "The desktop application is not built yet. Built so far: the sync core and its tests."
    if [ -n "$relay_pid" ]; then
        echo "The relay keeps running until you press Ctrl+C."
        wait "$relay_pid" || true
    fi
fi
