#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest inside a
# throw-away desktop session (Xvfb, D-Bus, unlocked gnome-keyring). The core is
# built and tested a second time under AddressSanitizer and UBSan, and the readers of
# untrusted input are fuzzed for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/setup.sh"

# The tests that sign releases do so with throw-away keys made in each build directory,
# and the builds they test trust those keys instead of packaging/release-keys.pub.
build="${DOVREL_BUILD_DIR:-$root/build}"
DOVREL_BUILD_DIR="$build" "$root/scripts/build.sh" -DDOVREL_TEST_RELEASE_KEYS=ON

asan="${DOVREL_ASAN_DIR:-$root/build-asan}"
cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DDOVREL_SANITIZE=ON -DDOVREL_CORE_ONLY=ON -DDOVREL_TEST_RELEASE_KEYS=ON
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

# The readers of untrusted input, fuzzed for a bounded time each (clang's libFuzzer,
# ASan and UBSan). New inputs go to a scratch corpus in the build directory; the seeds
# and any input that once crashed stay under fuzz/corpus/.
fuzz="${DOVREL_FUZZ_DIR:-$root/build-fuzz}"
fuzz_seconds="${DOVREL_FUZZ_SECONDS:-20}"
CXX=clang++ cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVREL_FUZZ=ON
cmake --build "$fuzz" --parallel "$(nproc)"
echo "== fuzzing, ${fuzz_seconds} s per target"
for seeds in "$root"/fuzz/corpus/*/; do
    name=$(basename "$seeds")
    scratch="$fuzz/corpus-work/$name"
    mkdir -p "$scratch"
    "$fuzz/fuzz/fuzz_$name" -max_total_time="$fuzz_seconds" -max_len=65536 \
        -artifact_prefix="$fuzz/crash-$name-" -print_final_stats=0 "$scratch" "$seeds" \
        2>"$fuzz/fuzz_$name.log" ||
        { tail -n 40 "$fuzz/fuzz_$name.log"; echo "fuzz_$name found a crash"; exit 1; }
    echo "fuzz_$name: $(grep -E '^Done' "$fuzz/fuzz_$name.log")"
done
