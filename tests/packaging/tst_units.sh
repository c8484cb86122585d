#!/usr/bin/env bash
# Checks the systemd units as systemd reads them: `systemd-analyze verify` for each, and
# the relay's sandbox with `systemd-analyze security` (offline, so no running manager is
# needed). Exits 77 (skipped) where the tool is not installed.
set -euo pipefail
units_dir=$1
relay_binary=$2
max_relay_exposure=${3:-2.0}

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# verify also checks that ExecStart names an executable: point it at what was built.
sed "s|/usr/local/bin/dovrel-relay|$relay_binary|" "$units_dir/dovrel-relay.service" \
  > "$work/dovrel-relay.service"
sed "s|/usr/local/bin/dovrel-cli|/bin/true|" "$units_dir/dovrel-daemon.service" \
  > "$work/dovrel-daemon.service"

# The relay with its TLS drop-in, as /etc/systemd/system/dovrel-relay.service.d/ holds it.
mkdir -p "$work/tls/dovrel-relay.service.d"
cp "$work/dovrel-relay.service" "$work/tls/"
cp "$units_dir/dovrel-relay-tls.conf" "$work/tls/dovrel-relay.service.d/tls.conf"

status=0
# A user unit is verified as a system unit: without a user manager running here, the
# user scope cannot be loaded, and the directives are the same. Drop-ins are read from
# the unit's own folder.
for unit in dovrel-relay.service dovrel-daemon.service tls/dovrel-relay.service; do
  if ! output=$(cd "$(dirname "$work/$unit")" && systemd-analyze verify "$work/$unit" 2>&1) ||
    [ -n "$output" ]; then
    echo "FAIL: systemd-analyze verify $unit"
    echo "$output"
    status=1
  else
    echo "ok: systemd-analyze verify $unit"
  fi
done

for unit in dovrel-relay.service dovrel-daemon.service tls/dovrel-relay.service; do
  summary=$(cd "$work" && systemd-analyze security --offline=yes --no-pager "$work/$unit" 2>&1 | tail -n 1)
  echo "$summary"
done

relay_summary=$(cd "$work" && systemd-analyze security --offline=yes --no-pager "$work/dovrel-relay.service" 2>&1 | tail -n 1)
exposure=$(sed -n 's/.*: \([0-9.]*\) .*/\1/p' <<<"$relay_summary")
if [ -z "$exposure" ] || ! awk -v e="$exposure" -v m="$max_relay_exposure" 'BEGIN { exit !(e <= m) }'; then
  echo "FAIL: the relay's exposure level ${exposure:-unknown} is above $max_relay_exposure"
  status=1
fi
exit $status
