#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing ZELVO needs.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential g++ clang cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  tcl8.6-dev tk8.6-dev portaudio19-dev libx11-dev libxext-dev
  zlib1g-dev libbz2-dev liblzma-dev libicu-dev libpcre2-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libzip-dev libpng-dev
  libmagick++-dev libfec-dev
  # build-time data and test tools
  espeak-ng librsvg2-bin xvfb xauth x11-utils imagemagick fonts-dejavu-core openbox
  curl openssl python3 python3-websockets
  pulseaudio pulseaudio-utils libasound2-plugins
  # the browser client page test drives a headless browser
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
