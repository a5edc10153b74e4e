#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need, when missing.
# Safe to run any number of times; does nothing when everything is present.
#   --run-only         only what building and running the service needs
#   --these NAME...    exactly the packages named (for the scripts that need more)
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libspdlog-dev zlib1g-dev
  libgtest-dev libgmock-dev libcurl4-openssl-dev
  ffmpeg iproute2 procps
  chromium zbar-tools
)
if [ "${1:-}" = "--run-only" ]; then
  packages=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev
            libboost-url1.81-dev libssl-dev libspdlog-dev zlib1g-dev ffmpeg)
elif [ "${1:-}" = "--these" ]; then
  shift
  packages=("$@")
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
# The browser tests run on Node.js with npm; any installed Node.js of version 18 or later serves,
# Debian's packages only when there is none.
if [ "${1:-}" = "" ] && ! { command -v node && command -v npm; } >/dev/null; then
  missing+=(nodejs npm)
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "These packages are missing: ${missing[*]}" >&2
  echo "Run this command as root (or with sudo) so that they can be installed." >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
