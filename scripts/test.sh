#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest inside a
# throw-away desktop session (Xvfb, D-Bus, unlocked gnome-keyring). The core is
# built and tested a second time under AddressSanitizer and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/setup.sh"

build="${DOVREL_BUILD_DIR:-$root/build}"
DOVREL_BUILD_DIR="$build" "$root/scripts/build.sh"

asan="${DOVREL_ASAN_DIR:-$root/build-asan}"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DDOVREL_SANITIZE=ON -DDOVREL_CORE_ONLY=ON
cmake --build "$asan" --parallel "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# LeakSanitizer reports what the desktop libraries keep for the life of the process.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"

echo "== core tests under AddressSanitizer and UBSan"
"$root/scripts/test-session.sh" ctest --test-dir "$asan" -L core --output-on-failure \
    --parallel "$(nproc)"

echo "== all tests"
"$root/scripts/test-session.sh" ctest --test-dir "$build" --output-on-failure \
    --parallel "$(nproc)"
