#!/usr/bin/env bash
# Library benchmark: the scan of a 100,000-file tree beside `find -type f`, the
# "/library/list" reply beside nginx serving the same bytes as a static file, the
# "/library/set-root" round trip beside `find -type f` (time and CPU), and the service's memory:
# idle with an empty library, at its peak with the tree scanned and listed, and at its peak
# during and resident after five root changes.
#
#   bench/list.sh            (as root on Debian 12, from the repository's top folder or anywhere)
#
# Environment:
#   OVENNA_BENCH_DIR       work folder; the generated tree is kept there between runs
#                          (default /tmp/ovenna-bench-list)
#   OVENNA_BENCH_SECONDS   length of each wrk run (default 20)
#   OVENNA_BENCH_SCAN_RUNS timed repetitions of each scan figure (default 9)
#
# Every figure is a median: of OVENNA_BENCH_SCAN_RUNS runs for the scan, of three runs for
# everything else (three wrk runs, three services for each memory figure).
#
# Everything it starts runs as its own child and is ended by pid on exit; nothing but the tree
# is left behind.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${OVENNA_BENCH_DIR:-/tmp/ovenna-bench-list}
WRK_SECONDS=${OVENNA_BENCH_SECONDS:-20}
SCAN_RUNS=${OVENNA_BENCH_SCAN_RUNS:-9}
CONNECTIONS=4
BUILD_DIR="$REPO/build-bench-list"
BIN="$BUILD_DIR/ovenna-local-streamer"
NGINX=/usr/sbin/nginx

# Shape of the generated tree: 1,000 artists x 10 albums x 10 files = 100,000 files in
# 10,000 album folders; 9 of every 10 files are media the service lists. The generator
# (bench/list_tree.awk) has a version in the folder name; a changed generator makes a new tree.
TREE_VERSION=2
TREE="$WORK/tree-v$TREE_VERSION"
TREE_FILES=100000

source "$REPO/bench/common.sh"

# ---------------------------------------------------------------------------------------------
# Tools.
install_missing nginx wrk curl
require cmake ninja

# ---------------------------------------------------------------------------------------------
# The Release binary, in a build folder of its own.
log "building $BIN"
mkdir -p "$WORK"
(cd "$REPO" &&
  cmake -S . -B build-bench-list -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVENNA_TESTS=OFF &&
  cmake --build build-bench-list -j2 --target ovenna-local-streamer) >"$WORK/build.log" 2>&1 ||
  { tail -n 40 "$WORK/build.log" >&2; die "build failed (log: $WORK/build.log)"; }

# ---------------------------------------------------------------------------------------------
# The library tree, made once and kept.
make_tree() {
  local staging="$TREE.partial"
  rm -rf "$staging"
  mkdir -p "$staging"
  log "generating $TREE_FILES files below $TREE (once)"
  awk -v artists=1000 -v albums=10 -v files=10 -v dirs="$staging/dirs.txt" \
    -v names="$staging/files.txt" -f "$REPO/bench/list_tree.awk"
  (cd "$staging" && mkdir -p root && cd root &&
    xargs -d '\n' mkdir -p <../dirs.txt && xargs -d '\n' touch <../files.txt)
  local made
  made=$(find "$staging/root" -type f | wc -l)
  [[ $made == "$TREE_FILES" ]] || die "tree generation made $made files, expected $TREE_FILES"
  rm -f "$staging/dirs.txt" "$staging/files.txt"
  mv "$staging/root" "$TREE"
  rmdir "$staging"
}
[[ -d $TREE ]] || make_tree
RUN=$(mktemp -d "$WORK/run.XXXXXX")
chmod 755 "$RUN"  # nginx workers may run as nobody
EMPTY="$RUN/empty-library"
NO_TOOLS="$RUN/no-tools"
mkdir -p "$EMPTY" "$NO_TOOLS"

# ---------------------------------------------------------------------------------------------
# Helpers.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", b - a }'; }

# A home, configuration folder and cache folder for one service run with `root` as its library.
# Prints the folder; the environment for the service is in service_env().
make_home() {  # make_home <name> <root>
  local home="$RUN/$1"
  mkdir -p "$home/config/Ovenna" "$home/cache" "$home/home"
  printf '{"libraryRoot": "%s", "pairToken": "x"}\n' "$2" >"$home/config/Ovenna/local-config.json"
  echo "$home"
}

# service_env <home> <port> [search path]: the environment the service runs with.
service_env() {
  echo "PATH=${3:-$PATH}" "HOME=$1/home" "OVENNA_NO_BROWSER=1" "OVENNA_HELPER_ADDR=127.0.0.1:$2" \
    "OVENNA_CONFIG_ROOT=$1/config" "OVENNA_HELPER_CACHE_ROOT=$1/cache"
}

# Seconds from starting the service to its "listening on" line. The scan happens before that
# line, so the same figure for an empty library is the fixed start-up cost. The search path is
# an empty folder: start-up then finds no media tools and runs no ffmpeg -version, which would
# add a large and noisy fixed cost to both figures.
SCAN_PORT=""
time_to_listening() {  # time_to_listening <home>
  local home=$1 fifo="$RUN/console.fifo" line start end="" pid console="" attempt
  for attempt in 1 2 3 4 5; do
    rm -f "$fifo"
    mkfifo "$fifo"
    start=$EPOCHREALTIME
    # shellcheck disable=SC2046
    env -i $(service_env "$home" "$SCAN_PORT" "$NO_TOOLS") "$BIN" >/dev/null 2>"$fifo" &
    pid=$!
    STARTED+=("$pid")
    console=""
    while IFS= read -r line; do
      if [[ $line == *"listening on"* ]]; then
        end=$EPOCHREALTIME
        break
      fi
      console+="$line"$'\n'
    done <"$fifo"
    stop "$pid"
    rm -f "$fifo"
    if [[ -n $end ]]; then
      elapsed "$start" "$end"
      return 0
    fi
    # Someone else may have taken the port since it was chosen; choose another.
    [[ $console == *"could not start on"* ]] || break
    SCAN_PORT=$(free_port)
  done
  printf '%s' "$console" >&2
  die "the service ended before its \"listening on\" line"
}

time_find() {  # time_find <root>
  local start end
  start=$EPOCHREALTIME
  find "$1" -type f >/dev/null
  end=$EPOCHREALTIME
  elapsed "$start" "$end"
}

# Sets CHILDREN_CPU_MS to the milliseconds of CPU (user + system) that this shell's finished
# children have used so far: the second line of the `times` builtin ("0m0.150s 0m0.220s"). Run
# it as a plain command, never inside $(...), whose subshell has children of its own.
children_cpu() {
  times >"$RUN/times"
  CHILDREN_CPU_MS=$(awk 'NR == 2 {
    ms = 0
    for (i = 1; i <= NF; i++) { split($i, p, "m"); sub("s", "", p[2]); ms += (p[1] * 60 + p[2]) * 1000 }
    printf "%.0f\n", ms }' "$RUN/times")
}

wait_for_line() {  # wait_for_line <file> <text> <pid>
  local tries
  for tries in $(seq 1 600); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || { cat "$1" >&2; die "process $3 ended early"; }
    sleep 0.1
  done
  die "timed out waiting for \"$2\" in $1"
}

# ---------------------------------------------------------------------------------------------
# 1. The scan beside find. Both read the same warm tree; nothing is dropped from the caches.
SCAN_PORT=$(free_port)
TREE_HOME=$(make_home tree-home "$TREE")
EMPTY_HOME=$(make_home empty-home "$EMPTY")
log "warming the tree"
time_find "$TREE" >/dev/null
time_find "$TREE" >/dev/null
time_to_listening "$TREE_HOME" >/dev/null
time_to_listening "$EMPTY_HOME" >/dev/null

log "timing the scan: $SCAN_RUNS runs of each"
find_tree=() find_empty=() ours_tree=() ours_empty=()
for run in $(seq 1 "$SCAN_RUNS"); do
  find_tree+=("$(time_find "$TREE")")
  find_empty+=("$(time_find "$EMPTY")")
  ours_tree+=("$(time_to_listening "$TREE_HOME")")
  ours_empty+=("$(time_to_listening "$EMPTY_HOME")")
done
# Each side's fixed start-up cost (exec, and for the service its listener and configuration)
# is taken off, so the figures compare the walks alone.
FIND_MS=$(awk -v a="$(median "${find_tree[@]}")" -v b="$(median "${find_empty[@]}")" \
  'BEGIN { printf "%.1f\n", (a - b) * 1000 }')
SCAN_MS=$(awk -v a="$(median "${ours_tree[@]}")" -v b="$(median "${ours_empty[@]}")" \
  'BEGIN { printf "%.1f\n", (a - b) * 1000 }')
STARTUP_MS=$(awk -v b="$(median "${ours_empty[@]}")" 'BEGIN { printf "%.1f\n", b * 1000 }')

# ---------------------------------------------------------------------------------------------
# 1b. Memory and root changes, each on a fresh service, three times.
status_kib() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$2/status"; }
to_mib() { awk -v k="$1" 'BEGIN { printf "%.1f\n", k / 1024 }'; }

idle_kib=() scan_hwm_kib=() roots_hwm_kib=() roots_rss_kib=() set_root_s=() find_again_s=()
set_root_cpu_ms=() find_again_cpu_ms=()
for run in 1 2 3; do
  log "memory and root changes: run $run of 3"
  # A root change saves its root in the configuration file: start each run afresh.
  EMPTY_HOME=$(make_home empty-home "$EMPTY")
  # Idle with an empty library: what start-up leaves resident.
  SERVICE_HOME=$EMPTY_HOME SERVICE_LOG=$RUN/idle.log start_service
  sleep 1
  idle_kib+=("$(status_kib VmRSS "$SERVICE_PID")")
  # Five root changes to the tree; each round trip beside a find of the same tree.
  # Beside the times, the CPU each side used: the service's utime + stime across the round
  # trip, find's from the shell's account of its finished children.
  for change in 1 2 3 4 5; do
    children_cpu
    cpu_before=$CHILDREN_CPU_MS
    start=$EPOCHREALTIME
    find "$TREE" -type f >/dev/null
    find_again_s+=("$(elapsed "$start" "$EPOCHREALTIME")")
    children_cpu
    find_again_cpu_ms+=("$((CHILDREN_CPU_MS - cpu_before))")
    ticks_before=$(cpu_ticks "$SERVICE_PID")
    reply=$(curl -s -w '\n%{http_code} %{time_total}' -X POST \
      -d "{\"root\": \"$TREE\"}" "http://127.0.0.1:$PORT/library/set-root")
    ticks_after=$(cpu_ticks "$SERVICE_PID")
    read -r code seconds <<<"$(tail -n 1 <<<"$reply")"
    [[ $code == 200 ]] || die "set-root answered $code: $reply"
    set_root_s+=("$seconds")
    set_root_cpu_ms+=("$(((ticks_after - ticks_before) * 1000 / TICKS_PER_SECOND))")
  done
  # The peak during the changes, and what stays resident after them once the last replaced
  # list has been freed (on a thread of its own, after the reply).
  roots_hwm_kib+=("$(status_kib VmHWM "$SERVICE_PID")")
  sleep 1
  roots_rss_kib+=("$(status_kib VmRSS "$SERVICE_PID")")
  stop "$SERVICE_PID"
  # The scan of the tree at start-up, alone.
  SERVICE_HOME=$TREE_HOME SERVICE_LOG=$RUN/scan.log start_service
  scan_hwm_kib+=("$(status_kib VmHWM "$SERVICE_PID")")
  stop "$SERVICE_PID"
done
IDLE_MIB=$(to_mib "$(median "${idle_kib[@]}")")
SCAN_HWM_MIB=$(to_mib "$(median "${scan_hwm_kib[@]}")")
ROOTS_HWM_MIB=$(to_mib "$(median "${roots_hwm_kib[@]}")")
ROOTS_RSS_MIB=$(to_mib "$(median "${roots_rss_kib[@]}")")
SET_ROOT_CPU_MS=$(median "${set_root_cpu_ms[@]}")
FIND_AGAIN_CPU_MS=$(median "${find_again_cpu_ms[@]}")
SET_ROOT_MS=$(awk -v s="$(median "${set_root_s[@]}")" 'BEGIN { printf "%.1f\n", s * 1000 }')
FIND_AGAIN_MS=$(awk -v s="$(median "${find_again_s[@]}")" 'BEGIN { printf "%.1f\n", s * 1000 }')

# ---------------------------------------------------------------------------------------------
# 2. The list reply beside nginx.
SERVICE_PORT=$(free_port)
log "starting the service on 127.0.0.1:$SERVICE_PORT"
# shellcheck disable=SC2046
env -i $(service_env "$TREE_HOME" "$SERVICE_PORT") "$BIN" >"$RUN/service.log" 2>&1 &
SERVICE_PID=$!
STARTED+=("$SERVICE_PID")
wait_for_line "$RUN/service.log" "listening on" "$SERVICE_PID"

LIST_URL="http://127.0.0.1:$SERVICE_PORT/library/list"
mkdir -p "$RUN/www/library"
REPLY="$RUN/www/library/list"
status=$(curl -s -o "$REPLY" -w '%{http_code}' "$LIST_URL")
[[ $status == 200 ]] || die "GET $LIST_URL answered $status"
REPLY_BYTES=$(stat -c %s "$REPLY")
TRACKS=$(grep -o '"source":"local-service"' "$REPLY" | wc -l)
chmod -R a+rX "$RUN/www"

NGINX_PORT=$(free_port)
mkdir -p "$RUN/nginx/logs" "$RUN/nginx/temp"
cat >"$RUN/nginx/nginx.conf" <<EOF
worker_processes 2;
daemon off;
master_process on;
pid $RUN/nginx/nginx.pid;
error_log $RUN/nginx/logs/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  types { }
  default_type application/json;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  client_body_temp_path $RUN/nginx/temp/body;
  proxy_temp_path $RUN/nginx/temp/proxy;
  fastcgi_temp_path $RUN/nginx/temp/fastcgi;
  uwsgi_temp_path $RUN/nginx/temp/uwsgi;
  scgi_temp_path $RUN/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $RUN/www;
    location / { }
  }
}
EOF
log "starting nginx on 127.0.0.1:$NGINX_PORT"
start_nginx /library/list "$REPLY"

ours_rps=() ours_cpu=() peer_rps=() peer_cpu=() OURS_REPLIES=0 PEER_REPLIES=0
for run in 1 2 3; do
  # Alternate the two, so a change in the machine's other load falls on both.
  log "wrk, $CONNECTIONS connections, ${WRK_SECONDS}s: the service (run $run of 3)"
  load "$LIST_URL" "$SERVICE_PID"
  ours_rps+=("$LOAD_RPS") ours_cpu+=("$LOAD_CPU_MS") OURS_REPLIES=$((OURS_REPLIES + LOAD_REPLIES))
  log "wrk, $CONNECTIONS connections, ${WRK_SECONDS}s: nginx (run $run of 3)"
  load "$NGINX_URL" "$NGINX_PID" "${NGINX_WORKERS[@]}"
  peer_rps+=("$LOAD_RPS") peer_cpu+=("$LOAD_CPU_MS") PEER_REPLIES=$((PEER_REPLIES + LOAD_REPLIES))
done
OURS_RPS=$(median "${ours_rps[@]}") OURS_CPU=$(median "${ours_cpu[@]}")
PEER_RPS=$(median "${peer_rps[@]}") PEER_CPU=$(median "${peer_cpu[@]}")

HWM_KIB=$(awk '/^VmHWM:/ { print $2 }' "/proc/$SERVICE_PID/status")
RSS_KIB=$(awk '/^VmRSS:/ { print $2 }' "/proc/$SERVICE_PID/status")
stop "$NGINX_PID"
stop "$SERVICE_PID"

# ---------------------------------------------------------------------------------------------
# The table.
row() {  # row <figure> <ours> <peer> <ratio> <target> <verdict>
  printf '%-34s %12s %12s %8s %12s  %s\n' "$@"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "-" }'; }
verdict() {  # verdict <value> <limit>: PASS when value <= limit
  awk -v a="$1" -v b="$2" 'BEGIN { print (a != "-" && a + 0 <= b + 0) ? "PASS" : "MISS" }'
}

SCAN_RATIO=$(ratio "$SCAN_MS" "$FIND_MS")
CPU_RATIO=$(ratio "$OURS_CPU" "$PEER_CPU")
RPS_RATIO=$(ratio "$OURS_RPS" "$PEER_RPS")
SET_ROOT_RATIO=$(ratio "$SET_ROOT_MS" "$FIND_AGAIN_MS")
SET_ROOT_CPU_RATIO=$(ratio "$SET_ROOT_CPU_MS" "$FIND_AGAIN_CPU_MS")
HWM_MIB=$(to_mib "$HWM_KIB")
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 <= b + 0) ? "PASS" : "MISS" }'; }

echo
echo "Library list benchmark: $TREE_FILES files, $TRACKS tracks listed, reply $REPLY_BYTES bytes"
echo "  tree: $TREE; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo "  scan: median of $SCAN_RUNS runs, each side less its own run on an empty folder"
echo "        (service start-up with an empty library: ${STARTUP_MS} ms)"
echo "  set-root: curl's round trip, median of 15 (5 on each of 3 services), each beside a find;"
echo "        CPU: the service's utime+stime across the round trip, find's user+sys"
echo "  list: wrk -c $CONNECTIONS for ${WRK_SECONDS}s each, median of 3; server CPU = utime+stime"
echo "        (service $OURS_REPLIES replies, nginx $PEER_REPLIES replies; nginx master + ${#NGINX_WORKERS[@]} workers)"
echo "  memory: VmRSS / VmHWM from /proc, median of 3 services"
echo
row "figure" "ours" "peer" "ratio" "target" "result"
row "scan time, ms (peer: find -type f)" "$SCAN_MS" "$FIND_MS" "$SCAN_RATIO" "<= 1.0x" \
  "$(verdict "$SCAN_RATIO" 1.0)"
row "set-root round trip, ms (find)" "$SET_ROOT_MS" "$FIND_AGAIN_MS" "$SET_ROOT_RATIO" "<= 1.0x" \
  "$(verdict "$SET_ROOT_RATIO" 1.0)"
row "set-root CPU, ms (find)" "$SET_ROOT_CPU_MS" "$FIND_AGAIN_CPU_MS" "$SET_ROOT_CPU_RATIO" "-" "-"
row "list requests/s (peer: nginx)" "$OURS_RPS" "$PEER_RPS" "$RPS_RATIO" "-" "-"
row "list CPU per reply, ms" "$OURS_CPU" "$PEER_CPU" "$CPU_RATIO" "<= 1.0x" \
  "$(verdict "$CPU_RATIO" 1.0)"
row "idle RSS, empty library, MiB" "$IDLE_MIB" "-" "-" "<= 16 MiB" "$(at_most "$IDLE_MIB" 16)"
row "peak RSS, 100k scan, MiB" "$SCAN_HWM_MIB" "-" "-" "<= 64 MiB" "$(at_most "$SCAN_HWM_MIB" 64)"
row "peak RSS, 100k scan and list, MiB" "$HWM_MIB" "-" "-" "<= 64 MiB" "$(at_most "$HWM_MIB" 64)"
row "peak RSS, five root changes, MiB" "$ROOTS_HWM_MIB" "-" "-" "<= 96 MiB" \
  "$(at_most "$ROOTS_HWM_MIB" 96)"
row "RSS after five root changes, MiB" "$ROOTS_RSS_MIB" "-" "-" "<= 96 MiB" \
  "$(at_most "$ROOTS_RSS_MIB" 96)"
echo "  (service RSS after the list runs: $(to_mib "$RSS_KIB") MiB)"
