#!/usr/bin/env bash
# Installs what is missing, builds, and starts what Dovrel has so far.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/setup.sh"
build="${DOVREL_BUILD_DIR:-$root/build}"
DOVREL_BUILD_DIR="$build" "$root/scripts/build.sh"

if [ -x "$build/relay/dovrel-relay" ]; then
    echo "relay: not started by this script yet"
else
    echo "The relay (dovrel-relay) is not built yet; nothing to start."
fi
if [ -x "$build/src/dovrel" ]; then
    exec "$build/src/dovrel"
else
    echo "The desktop application is not built yet. Built so far: the sync core and its tests."
fi
