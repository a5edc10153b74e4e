#!/usr/bin/env bash
# The stress harnesses: fuzzing, ThreadSanitizer, crash consistency, the memory of unfinished
# headers, first requests for one large subtitle file, and a soak.
#
#   bash stress/run.sh --short   a few minutes of each
#   bash stress/run.sh           the long forms: each fuzz target until 1 million executions (at
#                                most 30 minutes each), the whole suite and a 5-minute concurrency
#                                run under ThreadSanitizer, 200 kill rounds, a 10-minute soak at
#                                64 connections
#
# The short form runs the HTTP test program under ThreadSanitizer (the server's threads and
# connection handling); the long form runs every test program. Ends with "N passed, N failed";
# exits non-zero when anything failed. Build folders: build-fuzz (clang), build-tsan, and the
# Debug build of scripts/test.sh (build-test) for the crash and soak runs.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
short=0
[ "${1:-}" = "--short" ] && short=1
jobs=$(nproc)
export OVENNA_JOBS=$jobs
export PYTHONDONTWRITEBYTECODE=1  # no __pycache__ in the source tree

packages=(clang-14 libclang-rt-14-dev python3 ffmpeg procps)
source scripts/debian-packages.sh
# On a machine without the harnesses' tools, what the build and tests need comes first.
if [ -n "$(missing_debian_packages "${packages[@]}")" ]; then
  bash scripts/install-packages.sh || exit 1
fi
install_debian_packages "${packages[@]}" || exit 1

passed=0
failed=0
failures=()
configure() {  # configure FOLDER OPTION...: quiet unless it fails
  local folder=$1
  shift
  mkdir -p "$folder"
  cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$@" >"$folder/configure.log" 2>&1 ||
    { tail -n 30 "$folder/configure.log"; return 1; }
}
build() {  # build FOLDER TARGET...: quiet unless it fails
  local folder=$1
  shift
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$folder" -j "$jobs" "${targets[@]}" >"$folder/build.log" 2>&1 ||
    { tail -n 30 "$folder/build.log"; return 1; }
}
step() {  # step NAME COMMAND...: runs one harness and counts it
  local name=$1
  shift
  echo "== $name"
  local begun=$SECONDS
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
  fi
  echo "   ($((SECONDS - begun)) s)"
}

if [ $short -eq 1 ]; then
  fuzz_seconds=10 tsan_targets=(ovenna-local-streamer http_tests) concurrency_seconds=45
  crash_rounds=15 crash_seconds=240 soak_seconds=45 soak_connections=64
else
  fuzz_seconds=${OVENNA_FUZZ_SECONDS:-1800} tsan_targets=()
  export OVENNA_FUZZ_RUNS=${OVENNA_FUZZ_RUNS:-1000000} concurrency_seconds=300
  crash_rounds=200 crash_seconds=2400 soak_seconds=600 soak_connections=64
fi

# Fuzzing: every target, one after another.
step "fuzz (${fuzz_seconds} s per target${OVENNA_FUZZ_RUNS:+ or $OVENNA_FUZZ_RUNS executions})" bash fuzz/run.sh "$fuzz_seconds"

# ThreadSanitizer: test programs, then the service under concurrent load.
tsan_suite() {
  configure build-tsan -DOVENNA_TSAN=ON || return 1
  if [ ${#tsan_targets[@]} -gt 0 ]; then
    build build-tsan "${tsan_targets[@]}" || return 1
    local program status=0
    for program in "${tsan_targets[@]}"; do
      [ "$program" = ovenna-local-streamer ] && continue
      OVENNA_NO_BROWSER=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
        "build-tsan/$program" --gtest_brief=1 2>&1 | tail -3
      [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
    done
    return $status
  fi
  build build-tsan || return 1
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir build-tsan -j "$jobs" --output-on-failure 2>&1 | tail -5
  return "${PIPESTATUS[0]}"
}
step "ThreadSanitizer test programs" tsan_suite
tsan_concurrency() {
  build build-tsan ovenna-local-streamer || return 1
  TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1" \
    python3 stress/load.py --mode concurrency --binary build-tsan/ovenna-local-streamer \
    --seconds "$concurrency_seconds" --connections 8
}
step "ThreadSanitizer concurrency (${concurrency_seconds} s)" tsan_concurrency

# Crash consistency and soak on the Debug build.
debug_binary() {
  configure build-test &&
    build build-test ovenna-local-streamer
}
step "crash consistency (${crash_rounds} kill rounds)" bash -c "$(declare -f configure build debug_binary); jobs=$jobs; debug_binary &&
  python3 stress/crash.py --binary build-test/ovenna-local-streamer --rounds $crash_rounds --seconds $crash_seconds"
step "unfinished headers: memory held and given back" python3 stress/header_memory.py \
  --binary build-test/ovenna-local-streamer --connections 300
step "subtitle conversions: 40 first requests at once" python3 stress/subtitle_flood.py \
  --binary build-test/ovenna-local-streamer --clients 40
step "soak (${soak_seconds} s, ${soak_connections} connections)" python3 stress/load.py --mode soak \
  --binary build-test/ovenna-local-streamer --seconds "$soak_seconds" --connections "$soak_connections"

[ $failed -gt 0 ] && echo "failed: ${failures[*]}"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
