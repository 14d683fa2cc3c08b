#!/usr/bin/env bash
# Installs every build and test dependency from Debian's archive.
# Idempotent: does nothing (and asks no mirror) when every package is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-connectivity-dev qcoro-qt6-dev
  libqt6sql6-sqlite libqt6sql6-psql postgresql libpq-dev
  libqt6bluetooth6 libgl-dev
  dbus python3-dbus python3-gi
  xvfb xauth imagemagick
  clang libclang-rt-14-dev
  fonts-dejavu-core
  dpkg-dev file lintian desktop-file-utils appstream x11-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
