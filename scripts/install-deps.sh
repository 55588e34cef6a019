#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12 (as root, or with sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build git pkg-config ca-certificates openssl
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev qt6-multimedia-dev qt6-svg-dev
  qt6-translations-l10n qt6-qpa-plugins qt6-image-formats-plugins libgl-dev
  qcoro-qt6-dev libzxing-dev libbenchmark-dev
  fonts-noto-cjk fonts-noto-color-emoji
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-tools
  ffmpegthumbnailer
  xvfb xauth nodejs
  xdg-utils desktop-file-utils
  dbus at-spi2-core python3-pyatspi x11-xserver-utils xdotool imagemagick libglib2.0-bin
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
# npm ships with the nodejs package of some sources and separately in Debian's.
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

(cd tools/relay && npm ci --no-audit --no-fund)

# The desktop entry for "velmora:" links and "open with"; it names the program the build
# makes, which need not exist yet.
scripts/install-desktop-entry.sh "${BUILD_DIR:-build}/src/velmora" || echo "Desktop entry not installed." >&2
