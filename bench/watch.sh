#!/usr/bin/env bash
# Watch and list-revalidation benchmark on a 100,000-file library (the tree of bench/list.sh):
#   - a file copied in: the time until /health counts it, and the service CPU per such refresh
#     beside the CPU of a full scan (a root change to the same folder);
#   - the list's bytes with gzip beside the plain list, and the time of the one compression
#     that follows a change, beside the time of the scan;
#   - 304 replies to If-None-Match: latency and service CPU per reply beside /health's (wrk);
#   - idle CPU over 30 s: the watched library beside a service whose library is empty.
#
#   bench/watch.sh            (as root on Debian 12, from anywhere)
#
# Environment:
#   OVENNA_BENCH_DIR      work folder; the tree is shared with bench/list.sh
#                         (default /tmp/ovenna-bench-list)
#   OVENNA_BENCH_SECONDS  length of each wrk run (default 10)
#   OVENNA_BENCH_IDLE     seconds of each idle measurement (default 30)
#
# Every figure is the median of three runs. Everything started here is ended by pid on exit.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${OVENNA_BENCH_DIR:-/tmp/ovenna-bench-list}
WRK_SECONDS=${OVENNA_BENCH_SECONDS:-10}
IDLE_SECONDS=${OVENNA_BENCH_IDLE:-30}
BUILD_DIR="$REPO/build-bench-list"
BIN="$BUILD_DIR/ovenna-local-streamer"
TREE_VERSION=2
TREE="$WORK/tree-v$TREE_VERSION"
TREE_FILES=100000
REFRESHES=10  # files copied in, one at a time, per run

source "$REPO/bench/common.sh"

install_missing wrk curl
require cmake ninja

log "building $BIN"
mkdir -p "$WORK"
(cd "$REPO" &&
  cmake -S . -B build-bench-list -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVENNA_TESTS=OFF &&
  cmake --build build-bench-list -j2 --target ovenna-local-streamer) >"$WORK/build.log" 2>&1 ||
  { tail -n 40 "$WORK/build.log" >&2; die "build failed (log: $WORK/build.log)"; }

# The same tree as bench/list.sh, made once and kept.
if [[ ! -d $TREE ]]; then
  staging="$TREE.partial"
  rm -rf "$staging"
  mkdir -p "$staging/root"
  log "generating $TREE_FILES files below $TREE (once)"
  awk -v artists=1000 -v albums=10 -v files=10 -v dirs="$staging/dirs.txt" \
    -v names="$staging/files.txt" -f "$REPO/bench/list_tree.awk"
  (cd "$staging/root" && xargs -d '\n' mkdir -p <../dirs.txt && xargs -d '\n' touch <../files.txt)
  mv "$staging/root" "$TREE"
  rm -rf "$staging"
fi
RUN=$(mktemp -d "$WORK/watch-run.XXXXXX")
EMPTY="$RUN/empty-library"
mkdir -p "$EMPTY"
# Copied-in files go to one album folder and are removed at the end of each run.
DROP_FOLDER=$(find "$TREE" -mindepth 2 -maxdepth 2 -type d | sort | sed -n 500p)

TICKS_PER_SECOND=$(getconf CLK_TCK)
cpu_ticks() {  # utime + stime of a process and every thread it has had, in clock ticks
  local stat rest
  stat=$(<"/proc/$1/stat")
  rest=${stat##*) }
  read -r -a fields <<<"$rest"
  echo $((fields[11] + fields[12]))
}
ticks_ms() { awk -v t="$1" -v hz="$TICKS_PER_SECOND" 'BEGIN { printf "%.1f\n", t * 1000 / hz }'; }
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f\n", (b - a) * 1000 }'; }

make_home() {  # make_home <name> <root>
  local home="$RUN/$1"
  mkdir -p "$home/config/Ovenna" "$home/cache" "$home/home"
  printf '{"libraryRoot": "%s", "pairToken": "x"}\n' "$2" >"$home/config/Ovenna/local-config.json"
  echo "$home"
}
track_count() {
  curl -s "http://127.0.0.1:$PORT/health" | sed -n 's/.*"trackCount":\([0-9]*\).*/\1/p'
}
wait_for_count() {  # wait_for_count <n>: polls /health every 20 ms, up to 30 s
  local tries
  for tries in $(seq 1 1500); do
    [[ $(track_count) == "$1" ]] && return 0
    sleep 0.02
  done
  die "the track count never reached $1"
}

copy_ms=() refresh_cpu_ms=() scan_cpu_ms=() scan_ms=() raw_bytes=() gzip_bytes=() gzip_ms=()
for run in 1 2 3; do
  log "run $run of 3: service on the 100,000-file tree"
  TREE_HOME=$(make_home "tree-home-$run" "$TREE")
  SERVICE_HOME=$TREE_HOME SERVICE_LOG=$RUN/service-$run.log start_service
  count=$(track_count)

  # A full scan: the same folder chosen again (scan, new watch, list swap).
  before=$(cpu_ticks "$SERVICE_PID")
  start=$EPOCHREALTIME
  code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -d "{\"root\": \"$TREE\"}" \
    "http://127.0.0.1:$PORT/library/set-root")
  end=$EPOCHREALTIME
  [[ $code == 200 ]] || die "set-root answered $code"
  scan_cpu_ms+=("$(ticks_ms $(($(cpu_ticks "$SERVICE_PID") - before)))")
  scan_ms+=("$(ms_between "$start" "$end")")

  # Files copied in one at a time: each shows in /health, and costs one refresh.
  sleep 1.2  # past the refresh gap, so the first copy is not held back by the set-root above
  before=$(cpu_ticks "$SERVICE_PID")
  times=()
  for i in $(seq 1 "$REFRESHES"); do
    start=$EPOCHREALTIME
    cp "$DROP_FOLDER/$(ls "$DROP_FOLDER" | grep -v Booklet | head -n 1)" "$DROP_FOLDER/Copied $i.mp3"
    count=$((count + 1))
    wait_for_count "$count"
    end=$EPOCHREALTIME
    times+=("$(ms_between "$start" "$end")")
    sleep 1.1  # the next copy comes after the gap, so that each is a refresh of its own
  done
  refresh_cpu_ms+=("$(awk -v t=$(($(cpu_ticks "$SERVICE_PID") - before)) -v hz="$TICKS_PER_SECOND" \
    -v n="$REFRESHES" 'BEGIN { printf "%.2f\n", t * 1000 / hz / n }')")
  copy_ms+=("$(median "${times[@]}")")

  # The list: plain, then the first gzip request after the change (which compresses), then a
  # second one (sent from what the first kept).
  raw_bytes+=("$(curl -s -o "$RUN/list.json" -w '%{size_download}' "http://127.0.0.1:$PORT/library/list")")
  first=$(curl -s -o "$RUN/list.gz" -w '%{time_total}' -H 'Accept-Encoding: gzip' \
    "http://127.0.0.1:$PORT/library/list")
  again=$(curl -s -o /dev/null -w '%{time_total}' -H 'Accept-Encoding: gzip' \
    "http://127.0.0.1:$PORT/library/list")
  gzip_bytes+=("$(stat -c %s "$RUN/list.gz")")
  gzip_ms+=("$(awk -v a="$first" -v b="$again" 'BEGIN { printf "%.1f\n", (a - b) * 1000 }')")
  gunzip -c "$RUN/list.gz" | cmp -s - "$RUN/list.json" || die "the gzip list differs from the plain one"

  rm -f "$DROP_FOLDER"/Copied\ *.mp3
  stop "$SERVICE_PID"
done

# 304 beside /health, and idle CPU, on one service each.
TREE_HOME=$(make_home tree-home-wrk "$TREE")
SERVICE_HOME=$TREE_HOME SERVICE_LOG=$RUN/service-wrk.log start_service
TAG=$(curl -s -o /dev/null -D - "http://127.0.0.1:$PORT/library/list" | sed -n 's/^[Ee][Tt]ag: *\(.*\)\r$/\1/p')
[[ -n $TAG ]] || die "the list carries no ETag"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $TAG" "http://127.0.0.1:$PORT/library/list")
[[ $code == 304 ]] || die "If-None-Match answered $code"
wrk_run() {  # wrk_run <path> [header]: sets W_LAT_MS, W_CPU_US (service CPU per reply)
  local before after output replies
  before=$(cpu_ticks "$SERVICE_PID")
  if [[ -n ${2:-} ]]; then
    output=$(wrk -t 1 -c 1 -d "${WRK_SECONDS}s" --latency -H "$2" "http://127.0.0.1:$PORT$1")
  else
    output=$(wrk -t 1 -c 1 -d "${WRK_SECONDS}s" --latency "http://127.0.0.1:$PORT$1")
  fi
  after=$(cpu_ticks "$SERVICE_PID")
  replies=$(awk '/requests in/ { print $1 }' <<<"$output")
  W_LAT_MS=$(awk '$1 == "50%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 }
    else if (v ~ /ms$/) sub(/ms/, "", v); else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 }
    printf "%.3f\n", v }' <<<"$output")
  W_CPU_US=$(awk -v t=$((after - before)) -v hz="$TICKS_PER_SECOND" -v n="$replies" \
    'BEGIN { printf "%.1f\n", t * 1e6 / hz / n }')
}
lat304=() cpu304=() lathealth=() cpuhealth=()
for run in 1 2 3; do
  log "wrk, 1 connection, ${WRK_SECONDS}s: 304 and /health (run $run of 3)"
  wrk_run /library/list "If-None-Match: $TAG"
  lat304+=("$W_LAT_MS") cpu304+=("$W_CPU_US")
  wrk_run /health
  lathealth+=("$W_LAT_MS") cpuhealth+=("$W_CPU_US")
done

idle_watched=() idle_empty=()
EMPTY_HOME=$(make_home empty-home "$EMPTY")
WATCHED_PID=$SERVICE_PID
SERVICE_HOME=$EMPTY_HOME SERVICE_LOG=$RUN/service-empty.log start_service
EMPTY_PID=$SERVICE_PID
for run in 1 2 3; do
  log "idle CPU over ${IDLE_SECONDS}s (run $run of 3)"
  a=$(cpu_ticks "$WATCHED_PID") b=$(cpu_ticks "$EMPTY_PID")
  sleep "$IDLE_SECONDS"
  idle_watched+=("$(ticks_ms $(($(cpu_ticks "$WATCHED_PID") - a)))")
  idle_empty+=("$(ticks_ms $(($(cpu_ticks "$EMPTY_PID") - b)))")
done
stop "$EMPTY_PID"
stop "$WATCHED_PID"

row() { printf '%-46s %12s %12s %14s  %s\n' "$@"; }
verdict() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 <= b + 0) ? "PASS" : "MISS" }'; }
COPY_MS=$(median "${copy_ms[@]}")
REFRESH_CPU=$(median "${refresh_cpu_ms[@]}")
SCAN_CPU=$(median "${scan_cpu_ms[@]}")
SCAN_MS=$(median "${scan_ms[@]}")
RAW=$(median "${raw_bytes[@]}")
GZ=$(median "${gzip_bytes[@]}")
GZIP_MS=$(median "${gzip_ms[@]}")
CPU_SHARE=$(awk -v a="$REFRESH_CPU" -v b="$SCAN_CPU" 'BEGIN { printf "%.1f\n", (b > 0) ? a * 100 / b : 0 }')
GZ_RATIO=$(awk -v a="$GZ" -v b="$RAW" 'BEGIN { printf "%.3f\n", a / b }')
L304=$(median "${lat304[@]}") C304=$(median "${cpu304[@]}")
LH=$(median "${lathealth[@]}") CH=$(median "${cpuhealth[@]}")
IW=$(median "${idle_watched[@]}") IE=$(median "${idle_empty[@]}")

echo
echo "Watch benchmark: $TREE_FILES files in $TREE; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "  medians of 3 runs; copies: $REFRESHES per run, one refresh each; CPU = utime+stime in ${TICKS_PER_SECOND} Hz ticks"
echo
row "figure" "ours" "beside" "target" "result"
row "copied file shows in /health, ms" "$COPY_MS" "-" "<= 2000" "$(verdict "$COPY_MS" 2000)"
row "CPU per refresh / full scan, ms" "$REFRESH_CPU" "$SCAN_CPU" "<= 5%" "$(verdict "$CPU_SHARE" 5) ($CPU_SHARE%)"
row "list bytes, gzip / plain" "$GZ" "$RAW" "<= 0.125" "$(verdict "$GZ_RATIO" 0.125) ($GZ_RATIO)"
row "gzip once per change / scan round trip, ms" "$GZIP_MS" "$SCAN_MS" "<= scan" "$(verdict "$GZIP_MS" "$SCAN_MS")"
row "304 median latency / /health's, ms" "$L304" "$LH" "<= 1 ms" "$(verdict "$L304" 1)"
row "304 CPU per reply / /health's, us" "$C304" "$CH" "~ /health" "-"
row "idle CPU in ${IDLE_SECONDS}s, watched 100k / empty, ms" "$IW" "$IE" "no rise" "-"
