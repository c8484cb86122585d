#!/usr/bin/env bash
# Lists and signs a built web client, so that anyone can check the page a relay serves
# (`dovrel-cli verify-web URL`, or by hand with sha256sum -c and minisign -V):
#   sign-web.sh WEB_DIR SECRET_KEY_FILE VERSION
# Writes WEB_DIR/SHA256SUMS (every file's SHA-256 and its path relative to WEB_DIR, in
# sha256sum's format, sorted) and WEB_DIR/SHA256SUMS.minisig, whose trusted comment is
# "dovrel-web VERSION". minisign asks for the key's password if it has one.
set -euo pipefail
if [[ $# -ne 3 ]]; then
    echo "usage: $0 WEB_DIR SECRET_KEY_FILE VERSION" >&2
    exit 2
fi
web=$1
key=$2
version=$3
if [[ ! -f "$web/index.html" ]]; then
    echo "sign-web.sh: $web holds no index.html; is it a built web client?" >&2
    exit 1
fi
if [[ ! -f "$key" ]]; then
    echo "sign-web.sh: no secret key file at $key" >&2
    exit 1
fi
key=$(realpath -- "$key")
# The same versions dovrel-cli verify-web reads back from the signature.
if [[ ! "$version" =~ ^[0-9A-Za-z.+-]{1,64}$ ]]; then
    echo "sign-web.sh: '$version' is not a version (such as 1.2.3)" >&2
    exit 2
fi

cd "$web"
rm -f SHA256SUMS SHA256SUMS.minisig
# Anything but plain files and folders would be served as something the list does not show.
odd=$(find . -mindepth 1 ! -type f ! -type d -printf '%P\n')
if [[ -n "$odd" ]]; then
    echo "sign-web.sh: only plain files can be listed; not: $odd" >&2
    exit 1
fi
# Names sha256sum would have to escape (a backslash or a line break) cannot be checked
# by their address.
files=$(find . -type f ! -name 'SHA256SUMS*' -printf '%P\n' | LC_ALL=C sort)
if grep -q '\\' <<<"$files" || [[ $(find . -type f -name $'*\n*' | wc -l) -ne 0 ]]; then
    echo "sign-web.sh: a file name holds a backslash or a line break" >&2
    exit 1
fi
tmp=$(mktemp SHA256SUMS.XXXXXX.tmp)
trap 'rm -f "$tmp"' EXIT
while IFS= read -r file; do
    sha256sum -- "$file"
done <<<"$files" >"$tmp"
mv "$tmp" SHA256SUMS
minisign -S -s "$key" -m SHA256SUMS -x SHA256SUMS.minisig \
    -c "signature of the Dovrel web client's file list" -t "dovrel-web $version" >/dev/null
echo "Signed $(wc -l <SHA256SUMS) files of $web as dovrel-web $version"
