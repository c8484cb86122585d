#!/usr/bin/env bash
# Configures and builds Dovrel into build/ (or $DOVREL_BUILD_DIR).
# Extra arguments go to CMake's configure step, e.g. -DDOVREL_RELAY_URL=wss://relay.example/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${DOVREL_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" --parallel "$(nproc)"
