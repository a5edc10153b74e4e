#!/usr/bin/env bash
# Cross-builds the Windows program and its tests with mingw-w64 into build-windows/ (the
# program is build-windows/ovenna-local-streamer.exe), then runs the tests under Wine through
# CTest, in a Wine prefix of their own inside the build folder. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libspdlog-dev libfmt-dev googletest
  libz-mingw-w64-dev
  curl python3 dpkg-dev
)
source scripts/debian-packages.sh
install_debian_packages "${packages[@]}"

# Two jobs at most: the machine is shared. -O1 without debug information keeps the build short
# and the tests quick under Wine.
jobs=${OVENNA_WINDOWS_JOBS:-2}
build=build-windows

source scripts/windows-deps.sh
windows_static_libraries "$build"

echo "== cross-build for Windows"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows/toolchain.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1 >/dev/null
cmake --build "$build" -j "$jobs"

echo "== tests under Wine"
export WINEPREFIX="$PWD/$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
export WINEARCH=win64
# Wine turns Windows file names into Unix ones in the locale's character set: without a UTF-8
# locale (a fresh machine has LANG unset) a name such as "Café" cannot be made on disk.
export LC_ALL=C.UTF-8
mkdir -p "$WINEPREFIX"
# One persistent Wine server for the whole run, so that each test program starts quickly; it is
# ended however the script ends.
# A server left running in this prefix by an earlier run is ended first.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -k >/dev/null 2>&1 || true
wineserver -p
wineboot -i >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1
results="$PWD/$build/ctest-results.xml"
if ! ctest --test-dir "$build" -j "$jobs" --timeout 300 --output-on-failure --output-junit "$results"; then
  # Now and then Wine ends a test program at once, without a line of output (in 30 ms, where a
  # test takes 100 ms or more): it never reached main(). Such a test runs once more, alone. A
  # failed test that printed anything stands, and so does one that fails twice.
  silent=$(python3 - "$results" <<'PY'
import sys
import xml.etree.ElementTree as ET
try:
    cases = list(ET.parse(sys.argv[1]).getroot().iter("testcase"))
except (OSError, ET.ParseError):
    sys.exit(1)
failed = [case for case in cases if case.get("status") == "fail"]
if not failed or any((case.findtext("system-out") or "").strip() for case in failed):
    sys.exit(1)
print("|".join(case.get("name").replace(".", "[.]") for case in failed))
PY
  ) || exit 1
  echo "== once more, alone: tests that Wine ended before they printed anything"
  ctest --test-dir "$build" --timeout 300 --output-on-failure -R "^($silent)\$"
fi

echo "== the Windows program answers a Linux client"
source scripts/test-helpers.sh
# The program keeps its configuration and cache in the Wine prefix's user folders. Another
# program may take the port between the choice and the start: then once more on a new one.
health=""
for attempt in 1 2; do
  port=$(free_port)
  OVENNA_NO_BROWSER=1 OVENNA_HELPER_ADDR="127.0.0.1:$port" \
    wine "$build/ovenna-local-streamer.exe" >"$build/smoke.log" 2>&1 &
  service=$!
  for _ in $(seq 1 150); do
    health=$(curl -s --noproxy '*' "http://127.0.0.1:$port/health" || true)
    [ -n "$health" ] && break
    kill -0 "$service" 2>/dev/null || break  # ended: it could not listen there
    sleep 0.2
  done
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
  [ -n "$health" ] && break
  echo "no answer on port $port (attempt $attempt):" >&2
  tail -n 5 "$build/smoke.log" >&2
done
case "$health" in
  *'"ok":true'*'"service":"Ovenna Local Streamer"'*) echo "$health" ;;
  *) echo "no /health answer from the Windows program:" >&2; cat "$build/smoke.log" >&2; exit 1 ;;
esac
echo "== all Windows tests passed"
