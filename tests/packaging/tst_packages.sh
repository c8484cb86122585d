#!/usr/bin/env bash
# Makes both Debian packages from the finished build with CPack, in a directory of its
# own, and checks them the way scripts/package.sh does: lintian, desktop entries,
# AppStream, and the programs run from a root the packages were unpacked into.
#   tst_packages.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=${1:?}
build_dir=${2:?}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build_dir" && cpack -B "$out" > "$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
"$source_dir/scripts/check-packages.sh" "$out"
