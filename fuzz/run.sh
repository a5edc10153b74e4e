#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each, one after another, from its seed corpus in fuzz/corpus/<target>
# (<target> without its "_fuzz") for a bounded time. Prints one line per target with its
# executions, rate and coverage; exits non-zero when a target finds a crash, a sanitizer report,
# a broken invariant or a hang (the input is kept in build-fuzz/artifacts/). New inputs that
# reach new code stay in build-fuzz/corpus/ for the next run; copy the interesting ones into
# fuzz/corpus/ by hand.
#
#   bash fuzz/run.sh [seconds per target, default 60] [target ...]
#
# OVENNA_FUZZ_RUNS=N ends a target after N executions when that comes before its time is up.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

mkdir -p build-fuzz
if ! cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_CXX_COMPILER=clang++-14 -DOVENNA_TESTS=OFF -DOVENNA_FUZZ=ON >build-fuzz/configure.log 2>&1 ||
   ! ninja -C build-fuzz -j "${OVENNA_JOBS:-$(nproc)}" "${targets[@]}" >build-fuzz/build.log 2>&1; then
  tail -n 30 build-fuzz/configure.log build-fuzz/build.log
  echo "fuzz: the build failed"
  exit 1
fi

# The file-reading targets write their input to a scratch file per run: on tmpfs when there is one.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
mkdir -p build-fuzz/artifacts build-fuzz/logs
for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  extra=()
  seeds=fuzz/corpus/${target%_fuzz}
  [ -f "fuzz/${target%_fuzz}.dict" ] && extra+=("-dict=fuzz/${target%_fuzz}.dict")
  [ -n "${OVENNA_FUZZ_RUNS:-}" ] && extra+=("-runs=$OVENNA_FUZZ_RUNS")
  if [ "$target" = http_request_fuzz ]; then
    # The server's own threads allocate and free on their own time, so nearly every input
    # that reaches new code would look like a leak candidate and stop every thread for a full
    # leak scan, which cut the rate to a quarter. Leaks are still looked for, once, over
    # the whole run when the fuzzer exits.
    extra+=(-detect_leaks=0)
  fi
  log=build-fuzz/logs/$target.log
  status=0
  begun=$SECONDS
  build-fuzz/"$target" "$corpus" "$seeds" -max_total_time="$seconds" -timeout=20 \
    -rss_limit_mb=4096 -max_len=8192 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/"$target"- \
    "${extra[@]}" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1 || true)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  if [ $status -eq 0 ]; then
    echo "fuzz $target: ${runs:-0} executions in $((SECONDS - begun)) s (${rate:-?}/s), ${cov:-no coverage line}, no finding"
  else
    failed=1
    echo "fuzz $target: FINDING after ${runs:-?} executions (exit $status); log $log"
    grep -E 'ERROR|runtime error|broken invariant|SUMMARY|Test unit written|No such' "$log" | head -5 | sed 's/^/  /' || true
  fi
done
exit $failed
