#!/usr/bin/env bash
# Builds the service (Release) and starts it with its defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh --run-only
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVENNA_TESTS=OFF >/dev/null
cmake --build build-release --target ovenna-local-streamer
# The page at "/" comes from this tree's web/ folder unless another is named.
OVENNA_WEB_ROOT="${OVENNA_WEB_ROOT:-$PWD/web}" exec ./build-release/ovenna-local-streamer
