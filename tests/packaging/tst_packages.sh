#!/usr/bin/env bash
# Makes both Debian packages with CPack and checks them the way scripts/package.sh does:
# lintian, desktop entries, AppStream, and the programs run from a root the packages
# were unpacked into.
#   tst_packages.sh SOURCE_DIR BUILD_DIR GENERATOR PROGRAM...
#
# scripts/package.sh runs on a fresh clone, where it builds only dovrel_packaged. So the
# packages are made here in a build directory of their own, configured as BUILD_DIR is,
# in which only dovrel_packaging_files is built: an installed file that only the full
# build makes is missing there and CPack fails. The packaged programs (PROGRAM..., the
# rest of dovrel_packaged) are copied from BUILD_DIR, which made them with the very same
# commands; compiling them a second time would only cost minutes.
set -euo pipefail
source_dir=${1:?}
build_dir=${2:?}
generator=${3:?}
shift 3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fresh="$out/build"

# The choices BUILD_DIR was configured with: the build type, the compilers and ours.
options=()
while IFS= read -r line; do
    options+=("-D$line")
done < <(grep -E '^(DOVREL_[A-Z0-9_]+|CMAKE_BUILD_TYPE|CMAKE_(C|CXX)_COMPILER):[A-Z]+=' \
    "$build_dir/CMakeCache.txt")
step() { # NAME COMMAND...: runs the command, its output shown only when it fails
    local name=$1
    shift
    "$@" > "$out/$name.log" 2>&1 || { cat "$out/$name.log"; echo "FAIL: $name"; exit 1; }
}
step configure cmake -S "$source_dir" -B "$fresh" -G "$generator" "${options[@]}"
step build cmake --build "$fresh" --target dovrel_packaging_files
for program in "$@"; do
    relative=${program#"$build_dir"/}
    [ "$relative" != "$program" ] || { echo "FAIL: $program is not in $build_dir"; exit 1; }
    mkdir -p "$(dirname "$fresh/$relative")"
    cp -p "$program" "$fresh/$relative"
done

step cpack bash -c 'cd "$1" && cpack -B "$2"' cpack "$fresh" "$out/packages"
"$source_dir/scripts/check-packages.sh" "$out/packages"
