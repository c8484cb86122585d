#!/usr/bin/env bash
# Builds the Debian packages dovrel_VERSION_ARCH.deb and dovrel-relay_VERSION_ARCH.deb
# into build/packages (or $DOVREL_BUILD_DIR/packages) and checks them.
# Extra arguments go to CMake's configure step, e.g. -DDOVREL_RELAY_URL=wss://relay.example/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${DOVREL_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVREL_TEST_RELEASE_KEYS=OFF "$@"
# Everything the packages carry, and nothing else (cmake/Packaging.cmake).
cmake --build "$build" --parallel "$(nproc)" --target dovrel_packaged
rm -rf "$build/packages"
(cd "$build" && cpack -B "$build/packages")
rm -rf "$build/packages/_CPack_Packages"
"$root/scripts/check-packages.sh" "$build/packages"
ls -1 "$build"/packages/*.deb
