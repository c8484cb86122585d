#!/usr/bin/env bash
# Runs a command inside a headless Wayland session: sway on wlroots' headless backend,
# which offers the data-control protocol that clipboard managers (and Dovrel) use.
# The command gets WAYLAND_DISPLAY (an absolute socket path) and no X display, so
# nothing falls back to X11.
#   scripts/wayland-session.sh build/tests/e2e/tst_wayland_e2e
# sway refuses to run as root: as root, the compositor runs as the system user
# dovrel-wl (made here when missing) and the command stays with the caller, which may
# use the compositor's socket. Exits 77 (a skip for CTest) when sway is not installed.
set -euo pipefail

if ! command -v sway >/dev/null 2>&1; then
    echo "wayland-session: sway is not installed (scripts/setup.sh installs it)" >&2
    exit 77
fi

scratch=$(mktemp -d /tmp/dovrel-wayland.XXXXXX)
runtime="$scratch/runtime"
mkdir -p "$runtime"
: >"$scratch/sway.conf"
as_compositor=()
if [ "$(id -u)" -eq 0 ]; then
    user=dovrel-wl
    if ! id -u "$user" >/dev/null 2>&1; then
        useradd --system --create-home --shell /usr/sbin/nologin "$user"
    fi
    chown "$user" "$runtime"
    chmod 755 "$scratch"
    as_compositor=(setpriv --reuid="$user" --regid="$user" --init-groups --)
fi
chmod 700 "$runtime"

"${as_compositor[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$runtime" \
    XDG_RUNTIME_DIR="$runtime" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
    WLR_RENDERER=pixman sway --config "$scratch/sway.conf" >"$scratch/sway.log" 2>&1 &
compositor=$!
stop() {
    kill "$compositor" 2>/dev/null || true
    wait "$compositor" 2>/dev/null || true
    rm -rf "$scratch"
}
trap stop EXIT

socket=""
for _ in $(seq 1 100); do
    socket=$(find "$runtime" -maxdepth 1 -type s -name 'wayland-*' -print -quit)
    [ -n "$socket" ] && break
    if ! kill -0 "$compositor" 2>/dev/null; then
        echo "wayland-session: sway did not start:" >&2
        cat "$scratch/sway.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ -z "$socket" ]; then
    echo "wayland-session: sway made no socket in 10 s:" >&2
    cat "$scratch/sway.log" >&2
    exit 1
fi

export WAYLAND_DISPLAY="$socket"
export XDG_SESSION_TYPE=wayland
unset DISPLAY
status=0
"$@" || status=$?
exit "$status"
