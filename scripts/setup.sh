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
  # crypto
  libssl-dev openssl
  # relay
  libboost1.81-dev libboost-json1.81-dev libsqlite3-dev sqlite3 libhiredis-dev redis-server
  # tests and benchmarks
  libbenchmark-dev xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools xclip trayer
  x11-utils imagemagick
  # libFuzzer targets (fuzz/)
  clang
  # systemd-analyze checks the units under packaging/
  systemd
  # portable image decoder behind the image clipboard (independent of Qt's image plugins)
  libmagick++-6.q16-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
