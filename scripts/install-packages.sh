#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need, when missing.
# Safe to run any number of times; does nothing when everything is present.
#   --run-only         only what building and running the service needs
#   --these NAME...    exactly the packages named (for the scripts that need more)
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libspdlog-dev zlib1g-dev libuchardet-dev libsqlite3-dev libtag1-dev
  libgtest-dev libgmock-dev libcurl4-openssl-dev
  ffmpeg iproute2 procps
  chromium zbar-tools
  python3-mutagen flac vorbis-tools atomicparsley
  libkissfft-dev espeak-ng
)
if [ "${1:-}" = "--run-only" ]; then
  packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev
            libboost-url1.81-dev libssl-dev libspdlog-dev zlib1g-dev libuchardet-dev libsqlite3-dev
            libtag1-dev libkissfft-dev ffmpeg)
elif [ "${1:-}" = "--these" ]; then
  shift
  packages=("$@")
fi

# The browser tests run on Node.js with npm; any installed Node.js of version 18 or later serves,
# Debian's packages only when there is none.
if [ "${1:-}" = "" ] && ! { command -v node && command -v npm; } >/dev/null; then
  packages+=(nodejs npm)
fi

source "$(dirname "$0")/debian-packages.sh"
install_debian_packages "${packages[@]}"
