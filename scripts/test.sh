#!/usr/bin/env bash
# Builds every test and runs them through CTest, then the web page's browser tests (headless
# Chromium driven by playwright-core from npm), then the Windows program's tests under Wine
# (scripts/test-windows.sh), then the packages of scripts/package.sh, made from those two builds
# (scripts/test-deb.sh, scripts/test-installer.sh), then the C++ tests once more under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the short form of the stress harnesses
# (stress/run.sh).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh
jobs=$(nproc)

echo "== build and test"
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test -j "$jobs" --output-on-failure

echo "== browser tests: the web page in headless Chromium against the service"
(cd e2e && npm ci --no-audit --no-fund --loglevel=error &&
 bash ../scripts/vendor-hlsjs.sh --check &&
 OVENNA_BINARY="$PWD/../build-test/ovenna-local-streamer" node --test web.test.mjs live.test.mjs webvtt.test.mjs library.test.mjs resume.test.mjs queue.test.mjs firstrun.test.mjs sync.test.mjs)

echo "== the Windows program: cross-built with mingw-w64, its tests run under Wine"
bash scripts/test-windows.sh

echo "== the packages, made from the two builds above: the Debian package on a fresh Debian 12 root, the Windows installer under Wine"
bash scripts/package.sh --linux-build build-test
bash scripts/test-deb.sh
bash scripts/test-installer.sh

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVENNA_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:malloc_context_size=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize -j "$jobs" --output-on-failure
echo "== stress harnesses, short form: fuzzing, ThreadSanitizer, crash consistency, soak"
bash stress/run.sh --short
echo "== all tests passed"
