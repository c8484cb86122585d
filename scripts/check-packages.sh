#!/usr/bin/env bash
# Checks the packages that CPack made in DIR (dovrel_*.deb and dovrel-relay_*.deb):
# lintian, the desktop entries and the AppStream metainfo, then installs both into a
# throw-away root (dpkg -x) and runs the programs from there.
#   scripts/check-packages.sh DIR
set -euo pipefail
dir=${1:?usage: check-packages.sh DIR}
app=$(ls "$dir"/dovrel_*.deb)
relay=$(ls "$dir"/dovrel-relay_*.deb)

fail() { echo "FAIL: $*" >&2; exit 1; }

# lintian warns when it runs as root (the CI container's user); the warning is not about
# the packages.
lintian --fail-on error,warning "$app" "$relay" \
    2> >(grep -v 'running with root privileges' >&2)

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$app" "$root"
dpkg -x "$relay" "$root"

# Where desktops, AppStream and systemd look.
for file in usr/bin/dovrel usr/bin/dovrel-cli usr/bin/dovrel-relay \
    usr/share/applications/dovrel.desktop usr/share/applications/dovrel-share.desktop \
    usr/share/metainfo/org.dovrel.Dovrel.metainfo.xml \
    usr/share/icons/hicolor/48x48/apps/dovrel.png usr/share/icons/hicolor/256x256/apps/dovrel.png \
    usr/lib/systemd/user/dovrel-daemon.service lib/systemd/system/dovrel-relay.service \
    usr/share/man/man1/dovrel.1.gz usr/share/man/man1/dovrel-cli.1.gz \
    usr/share/man/man1/dovrel-relay.1.gz usr/share/doc/dovrel-relay/examples/dovrel-relay-tls.conf \
    usr/share/doc/dovrel-relay/examples/haproxy-dovrel-relay.cfg; do
    [ -e "$root/$file" ] || fail "$file is missing"
done
[ -d "$root/var/lib/dovrel-relay-public" ] || fail "the relay's public directory is missing"
# The web client ships with the relay that serves it, where the relay looks by default.
[ -f "$root/usr/share/dovrel/web/index.html" ] || fail "the relay package has no web client"

desktop-file-validate "$root"/usr/share/applications/*.desktop
appstreamcli validate --no-net "$root/usr/share/metainfo/org.dovrel.Dovrel.metainfo.xml"

# Each unit starts a program the packages install, by its installed path.
for unit in usr/lib/systemd/user/dovrel-daemon.service lib/systemd/system/dovrel-relay.service; do
    program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/$unit")
    [ -x "$root$program" ] || fail "$unit starts $program, which the packages do not install"
done
grep -q -- '--public-dir /var/lib/dovrel-relay-public' "$root/lib/systemd/system/dovrel-relay.service" \
    || fail "the relay unit does not serve the public directory"
# Each desktop entry starts a program the packages install.
for entry in "$root"/usr/share/applications/*.desktop; do
    program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
    [ -x "$root/usr/bin/$program" ] || fail "$entry starts $program, which is not installed"
done

"$root/usr/bin/dovrel-cli" --help | grep -q 'Usage: dovrel-cli' || fail "dovrel-cli --help"
version=$(dpkg-deb -f "$relay" Version)
[ "$("$root/usr/bin/dovrel-relay" --version)" = "dovrel-relay $version" ] \
    || fail "dovrel-relay --version does not say $version"
echo "packages OK: $(basename "$app") $(basename "$relay")"
