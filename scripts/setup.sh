#!/usr/bin/env bash
# Installs every Debian 12 package Dovrel needs to build, test and run.
# Idempotent and non-interactive; safe to run on every build.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format git
  # Qt 6 and friends
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-declarative-dev qt6-declarative-dev-tools
  qt6-svg-dev qt6-image-formats-plugins qt6-5compat-dev qt6-l10n-tools
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
  qml6-module-qtquick-dialogs qml6-module-qtquick-shapes qml6-module-qt5compat-graphicaleffects
  qml6-module-qttest qml6-module-qtqml qml6-module-qtquick-particles
  qcoro-qt6-dev qtkeychain-qt6-dev libqrencode-dev
  # crypto; minisign signs releases, and the tests sign with throw-away keys
  libssl-dev openssl minisign
  # relay
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev sqlite3 libhiredis-dev redis-server
  # tests and benchmarks
  libbenchmark-dev xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools xclip trayer
  x11-utils imagemagick libxcb1-dev
  # packages: checks of the .deb files, desktop entries and AppStream metainfo
  lintian desktop-file-utils appstream
  # the accessibility test: the AT-SPI bus and its Python bindings
  at-spi2-core python3-pyatspi
  # libFuzzer targets (fuzz/)
  clang
  # systemd-analyze checks the units under packaging/
  systemd
  # portable image decoder behind the image clipboard (independent of Qt's image plugins)
  libmagick++-6.q16-dev
  # Wayland: the data-control clipboard (libwayland-client, wayland-scanner), Qt's wayland
  # platform, and a headless compositor with wl-copy/wl-paste for its tests
  libwayland-dev wayland-protocols qt6-wayland sway wl-clipboard
  # the web client's end-to-end test drives this browser
  chromium
)
# The web client is built with Node; Debian's packages unless the machine has its own.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The web client's packages, exactly as locked; again only when the lock changed.
web="$(cd "$(dirname "$0")/.." && pwd)/web"
if [ ! -f "$web/node_modules/.package-lock.json" ] || [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
fi
