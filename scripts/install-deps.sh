#!/usr/bin/env bash
# Installs the Debian packages the build, the viewer and the tests need, only those missing.
# With package names as arguments, those instead (scripts/fuzz.sh asks for clang so).
set -euo pipefail
packages=(
  g++ cmake make pkg-config
  qt6-base-dev qt6-base-private-dev qt6-base-dev-tools libgl-dev
  libexpat1-dev libpcre2-dev libgtest-dev
  xvfb xauth xdotool imagemagick x11-utils
  desktop-file-utils dpkg-dev file
  e2fsprogs mount
  lintian appstream man-db
  clang-format
)
(($#)) && packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
