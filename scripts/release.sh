#!/usr/bin/env bash
# Makes a signed release that a relay can serve:
#
#   scripts/release.sh --key SECRET_KEY_FILE --version X.Y.Z --out DIR
#                      [--build N] [--expires RFC3339] [--notes FILE]
#                      [--packages DIR --web DIR]
#
# Builds the packages from a clean clone of HEAD (uncommitted changes are not in it),
# with the version set to X.Y.Z, unless --packages names packages already built (then
# --web names the web client to publish beside them). Writes:
#   DIR/public/version.json            the update manifest, expiring 90 days from now
#   DIR/public/version.json.minisig    unless --expires says when
#   DIR/public/downloads/PACKAGE       each package, and PACKAGE.minisig beside it
#   DIR/web/                           the web client, with SHA256SUMS and its signature
# so that `dovrel-relay --public-dir DIR/public --web-dir DIR/web` serves the release.
# Every signature is minisign's own (`minisign -S -s KEY -m FILE`), so anyone can check
# a download with `minisign -Vm FILE -p packaging/release-keys.pub`.
#
# The notes file: a line "[features]", "[improvements]" or "[fixes]" starts a list, and
# each "- text" line under it is one note; blank lines and lines starting with "#" are
# skipped. Anything else is an error, so that no note is silently lost.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
    echo "release.sh: $*" >&2
    exit 2
}

usage() {
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

key="" version="" out="" build="0" expires="" notes="" packages="" web=""
while [[ $# -gt 0 ]]; do
    case "$1" in
    --key | --version | --out | --build | --expires | --notes | --packages | --web)
        [[ $# -ge 2 && -n "$2" ]] || fail "$1 needs a value"
        case "$1" in
        --key) key="$2" ;;
        --version) version="$2" ;;
        --out) out="$2" ;;
        --build) build="$2" ;;
        --expires) expires="$2" ;;
        --notes) notes="$2" ;;
        --packages) packages="$2" ;;
        --web) web="$2" ;;
        esac
        shift 2
        ;;
    -h | --help) usage ;;
    *) fail "unknown argument: $1 (see --help)" ;;
    esac
done

[[ -n "$key" ]] || fail "--key SECRET_KEY_FILE is required"
[[ -n "$version" ]] || fail "--version X.Y.Z is required"
[[ -n "$out" ]] || fail "--out DIR is required"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version must be X.Y.Z (three numbers)"
[[ "$build" =~ ^[0-9]+$ ]] || fail "--build must be a non-negative whole number"
# The key's path is named in messages, its contents never.
[[ -f "$key" && -r "$key" ]] || fail "cannot read the secret key file $key"
[[ -z "$notes" || -r "$notes" ]] || fail "cannot read the notes file $notes"
if [[ -n "$packages" ]]; then
    [[ -d "$packages" ]] || fail "--packages: no directory $packages"
    [[ -n "$web" ]] || fail "--packages needs --web DIR: the web client published beside them"
fi
[[ -z "$web" || -f "$web/index.html" ]] || fail "--web: no index.html in $web"

for tool in minisign python3 sha256sum date; do
    command -v "$tool" >/dev/null || fail "$tool is needed (Debian: apt-get install $tool)"
done
[[ -x "$root/scripts/sign-web.sh" ]] || fail "scripts/sign-web.sh is missing: it signs the web client"

if [[ -n "$expires" ]]; then
    [[ "$expires" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})$ ]] ||
        fail "--expires must be an RFC 3339 time such as 2027-03-01T00:00:00Z"
    expires=$(date -u -d "$expires" +%Y-%m-%dT%H:%M:%SZ) || fail "--expires: not a time: $expires"
    if [[ "$expires" < "$(date -u +%Y-%m-%dT%H:%M:%SZ)" ]]; then
        echo "release.sh: warning: the manifest expires in the past ($expires); no device will take it" >&2
    fi
else
    expires=$(date -u -d "+90 days" +%Y-%m-%dT%H:%M:%SZ)
fi

[[ ! -e "$out/public" && ! -e "$out/web" ]] || fail "$out already holds a release; give an empty --out"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ -z "$packages" ]]; then
    command -v git >/dev/null || fail "git is needed to build from a clean clone"
    head=$(git -C "$root" rev-parse HEAD)
    if [[ -n "$(git -C "$root" status --porcelain)" ]]; then
        echo "release.sh: warning: uncommitted changes are not part of the release (it is built from $head)" >&2
    fi
    git clone --quiet --no-local "$root" "$work/src"
    git -C "$work/src" checkout --quiet --detach "$head"
    # The version lives in the top-level project() call; a clone whose line reads
    # otherwise is not one this script knows how to set.
    sed -i -E "s/^project\(Dovrel VERSION [0-9]+\.[0-9]+\.[0-9]+ /project(Dovrel VERSION $version /" \
        "$work/src/CMakeLists.txt"
    grep -q "^project(Dovrel VERSION $version " "$work/src/CMakeLists.txt" ||
        fail "could not set the version in the clone's CMakeLists.txt"
    DOVREL_BUILD_DIR="$work/src/build" "$work/src/scripts/package.sh" \
        -DDOVREL_TEST_RELEASE_KEYS=OFF -DDOVREL_BUILD_NUMBER="$build"
    packages="$work/src/build/packages"
    web="$work/src/build/web"
    [[ -f "$web/index.html" ]] || fail "the build made no web client in $web"
fi

shopt -s nullglob
debs=("$packages"/*.deb)
desktop=("$packages"/dovrel_"$version"_*.deb)
shopt -u nullglob
[[ ${#debs[@]} -gt 0 ]] || fail "no .deb packages in $packages"
[[ ${#desktop[@]} -eq 1 ]] ||
    fail "expected exactly one desktop package dovrel_${version}_ARCH.deb in $packages, found ${#desktop[@]}"

# Made aside and moved in only when complete: a failed release leaves nothing to serve.
final="$out"
out="$work/release"
mkdir -p "$out/public/downloads" "$out/web"
sign() {
    # minisign reads the key's password from the terminal when it has one; the key
    # itself never passes through this script.
    minisign -S -s "$key" -m "$1" -t "Dovrel $version: $(basename "$1")" >/dev/null ||
        fail "minisign could not sign $(basename "$1")"
}

for deb in "${debs[@]}"; do
    cp -- "$deb" "$out/public/downloads/"
    sign "$out/public/downloads/$(basename "$deb")"
done
package_name=$(basename "${desktop[0]}")
package="$out/public/downloads/$package_name"
sha=$(sha256sum -- "$package" | cut -d' ' -f1)
size=$(stat -c %s -- "$package")

python3 - "$out/public/version.json" "$version" "$build" "$expires" "$package_name" "$sha" "$size" "$notes" <<'EOF'
import json, sys

path, version, build, expires, package, sha, size, notes_file = sys.argv[1:]
notes = {"features": [], "improvements": [], "fixes": []}
if notes_file:
    section = None
    with open(notes_file, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1].strip()
                if section not in notes:
                    sys.exit(f"release.sh: {notes_file}:{number}: unknown section [{section}] "
                             "(features, improvements or fixes)")
                continue
            if line.startswith("- ") and section:
                notes[section].append(line[2:].strip())
                continue
            sys.exit(f"release.sh: {notes_file}:{number}: expected [section] or \"- note\" "
                     "under a section")
manifest = {
    "version": version,
    "build": int(build),
    "expires": expires,
    "notes": notes,
    "linux": "downloads/" + package,
    "sha256": {"linux": sha},
    "size": {"linux": int(size)},
}
with open(path, "w", encoding="utf-8") as f:
    json.dump(manifest, f, ensure_ascii=False, indent=2)
    f.write("\n")
EOF
sign "$out/public/version.json"

cp -R -- "$web/." "$out/web/"
rm -f -- "$out/web/SHA256SUMS" "$out/web/SHA256SUMS.minisig"
"$root/scripts/sign-web.sh" "$out/web" "$key" "$version" >/dev/null ||
    fail "scripts/sign-web.sh could not sign the web client"

mkdir -p "$final"
mv -- "$out/public" "$out/web" "$final/"
echo "Release $version (build $build) in $final, valid until $expires:"
echo "  dovrel-relay --public-dir $final/public --web-dir $final/web"
