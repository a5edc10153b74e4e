#!/usr/bin/env bash
# Content serving benchmark: "/library/file" beside nginx (sendfile on) serving the very same
# files in the same run, each limited to the same few CPUs.
#
#   bench/serve.sh [CORES...]   (on Debian 12; as root when nginx or wrk must be installed)
#
# For each core count N (default 2, 4 and 8, as far as this script may use that many CPUs and
# keep one more for the load), the service and nginx run with `taskset` on the same N CPUs, and
# nginx with `worker_processes N`; curl and wrk run on CPUs of their own (up to N of them, at
# least one), unless the machine has none to spare, when they share the servers' (the table
# says so). The service sizes its event loops by the CPUs it may use. For each core count and
# server it prints:
#   - single-connection throughput of a whole 1 GiB file and a whole 100 MiB file (curl), and
#     the server's CPU time and context switches per 1 GiB download;
#   - wrk with a random 1 MiB Range per request at 1, 16 and 64 connections: requests/s, p50,
#     p99, server CPU time per reply (utime + stime from /proc, all of the server's processes)
#     the server's context switches per reply (voluntary and involuntary, summed over all of
#     its threads), and wrk's own CPU time per reply: on two cores the client's work per reply
#     competes with the server's, so a reply that costs the client more lowers the server's
#     requests/s too;
#   - with 10,000 idle keep-alive connections open: the latency of a fresh request on a new
#     connection, and the memory each idle connection costs (RSS growth / 10,000), measured at
#     the first core count only (neither depends on the cores);
#   - peak RSS (VmHWM).
# A last table puts requests/s, p99 and CPU per reply of every core count side by side.
# Each figure is the median of three runs (three downloads, three wrk runs, three rounds of
# idle connections); the two servers take turns, so a change in the machine's other load
# falls on both.
#
# Environment:
#   OVENNA_BENCH_DIR       work folder; the generated files are kept there between runs
#                          (default /tmp/ovenna-bench-serve)
#   OVENNA_BENCH_SECONDS   length of each wrk run (default 10)
#   OVENNA_BENCH_IDLE      idle connections to hold (default 10000)
#   OVENNA_BENCH_BIN       a service binary to use as it is, instead of building one
#   OVENNA_BENCH_BUILD     Release build folder, relative to the repository or absolute
#                          (default build-bench)
#   OVENNA_BENCH_SERVER_CPUS  the CPUs the servers may take, as a taskset list ("11-14"); each
#                          core count takes the first N of them (default: the script's own)
#   OVENNA_BENCH_LOAD_CPUS the CPUs of curl and wrk, as a taskset list ("9-10"), at every core
#                          count (default: the next CPUs after the servers', up to N of them)
#
# Everything it starts runs as its own child and is ended by pid on exit.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${OVENNA_BENCH_DIR:-/tmp/ovenna-bench-serve}
WRK_SECONDS=${OVENNA_BENCH_SECONDS:-10}
IDLE=${OVENNA_BENCH_IDLE:-10000}
NGINX=/usr/sbin/nginx
BIG_BYTES=$((1024 * 1024 * 1024))
MID_BYTES=$((100 * 1024 * 1024))

source "$REPO/bench/common.sh"
binary_in build-bench

# ---------------------------------------------------------------------------------------------
# Tools.
install_missing nginx wrk
require cmake ninja curl python3

# Both servers and the idle-connection opener need a descriptor per connection.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= IDLE + 1000)) || die "the open-file limit $(ulimit -n) is below $IDLE connections"

# ---------------------------------------------------------------------------------------------
# The CPUs: the servers get the first N of those this script may use, the load the next ones
# (or those the environment names for each).
cpus_of() {  # cpus_of <taskset list>: its CPUs, one number a line
  python3 -c 'import sys
for part in sys.argv[1].split(","):
    first, _, last = part.partition("-")
    print(*range(int(first), int(last or first) + 1), sep="\n")' "$1" ||
    die "not a list of CPUs: '$1'"
}
if [[ -n ${OVENNA_BENCH_SERVER_CPUS:-} ]]; then
  mapfile -t CPUS < <(cpus_of "$OVENNA_BENCH_SERVER_CPUS")
else
  mapfile -t CPUS < <(usable_cpus)
fi
FIXED_LOAD=()
[[ -n ${OVENNA_BENCH_LOAD_CPUS:-} ]] && mapfile -t FIXED_LOAD < <(cpus_of "$OVENNA_BENCH_LOAD_CPUS")
CORE_COUNTS=("$@")
if ((${#CORE_COUNTS[@]} == 0)); then
  for cores in 2 4 8; do
    ((cores < ${#CPUS[@]} || (${#FIXED_LOAD[@]} && cores <= ${#CPUS[@]}))) && CORE_COUNTS+=("$cores")
  done
  # A machine of two CPUs (or one) shows its own count, the load sharing them.
  ((${#CORE_COUNTS[@]})) || CORE_COUNTS=("${#CPUS[@]}")
fi
for cores in "${CORE_COUNTS[@]}"; do
  [[ $cores =~ ^[1-9][0-9]*$ ]] || die "a core count is a positive whole number, not '$cores'"
  ((cores <= ${#CPUS[@]})) || die "$cores cores asked for, but this script may use ${#CPUS[@]} CPUs"
done

# ---------------------------------------------------------------------------------------------
# The Release binary, in a build folder of its own.
mkdir -p "$WORK"
service_binary

# ---------------------------------------------------------------------------------------------
# The files, made once and kept; both servers serve this folder.
MEDIA="$WORK/media"
make_file() {  # make_file <name> <bytes>
  local path="$MEDIA/$1"
  if [[ ! -f $path || $(stat -c %s "$path") != "$2" ]]; then
    log "writing $path ($2 bytes)"
    mkdir -p "$MEDIA"
    head -c "$2" /dev/urandom >"$path.partial"
    mv "$path.partial" "$path"
  fi
}
make_file big.mp4 "$BIG_BYTES"
make_file mid.mp4 "$MID_BYTES"
make_file tiny.mp4 16
chmod 755 "$WORK" "$MEDIA"
chmod 644 "$MEDIA"/*.mp4
# Warm the page cache, so both servers read from memory.
cat "$MEDIA"/*.mp4 >/dev/null

RUN=$(mktemp -d "$WORK/run.XXXXXX")
chmod 755 "$RUN"

# ---------------------------------------------------------------------------------------------
# Helpers.

status_kib() {  # status_kib <field> <pid>...: a /proc status field summed over the processes
  local field=$1 pid sum=0 value
  shift
  for pid in "$@"; do
    value=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$pid/status")
    sum=$((sum + value))
  done
  echo "$sum"
}

switches() {  # switches <pid>...: context switches of every thread of the processes
  local pid task sum=0 value
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*/status; do
      value=$(awk '$1 ~ /^(non)?voluntary_ctxt_switches:$/ { s += $2 } END { print s + 0 }' "$task" 2>/dev/null) ||
        continue  # the thread may have ended meanwhile
      sum=$((sum + value))
    done
  done
  echo "$sum"
}

waited_ticks() {  # utime + stime of the children this shell has waited for, in clock ticks
  local stat rest
  stat=$(<"/proc/$$/stat")
  rest=${stat##*) }
  read -r -a fields <<<"$rest"
  echo $((fields[13] + fields[14]))
}



to_ms() {  # to_ms <wrk duration such as 812.33us, 1.20ms, 1.01s>
  awk -v d="$1" 'BEGIN {
    if (d ~ /us$/) { sub(/us$/, "", d); printf "%.3f\n", d / 1000 }
    else if (d ~ /ms$/) { sub(/ms$/, "", d); printf "%.3f\n", d }
    else if (d ~ /m$/) { sub(/m$/, "", d); printf "%.3f\n", d * 60000 }
    else { sub(/s$/, "", d); printf "%.3f\n", d * 1000 } }'
}

# ---------------------------------------------------------------------------------------------
# The files' contents, checked once per start of the two servers.
check_intact() {
  local name
  for name in tiny.mp4 mid.mp4; do
    cmp -s "$MEDIA/$name" <(curl -s "$OURS_URL$name") || die "the service does not serve $name intact"
    cmp -s "$MEDIA/$name" <(curl -s "$PEER_URL$name") || die "nginx does not serve $name intact"
  done
}

# start_servers <cores>: the service and nginx on the first <cores> CPUs; the load's CPUs in
# LOAD_CPUS (a taskset list) and LOAD_COUNT.
start_servers() {
  local cores=$1 spare load
  SERVER_CPUS=$(cpu_list "${CPUS[@]:0:cores}")
  spare=$((${#CPUS[@]} - cores))
  load=$((spare < cores ? spare : cores))
  if ((${#FIXED_LOAD[@]})); then
    LOAD_CPUS=$(cpu_list "${FIXED_LOAD[@]}")
    LOAD_COUNT=${#FIXED_LOAD[@]}
    LOAD_NOTE="curl and wrk on CPUs $LOAD_CPUS"
  elif ((load > 0)); then
    LOAD_CPUS=$(cpu_list "${CPUS[@]:cores:load}")
    LOAD_COUNT=$load
    LOAD_NOTE="curl and wrk on CPUs $LOAD_CPUS"
  else
    LOAD_CPUS=$SERVER_CPUS
    LOAD_COUNT=$cores
    LOAD_NOTE="curl and wrk share the servers' CPUs (no CPU to spare)"
  fi

  SERVICE_HOME="$RUN/service.$cores"
  SERVICE_LOG="$SERVICE_HOME/console.log"
  mkdir -p "$SERVICE_HOME/config/Ovenna" "$SERVICE_HOME/cache" "$SERVICE_HOME/home"
  printf '{"libraryRoot": "%s", "pairToken": "x"}\n' "$MEDIA" >"$SERVICE_HOME/config/Ovenna/local-config.json"
  log "starting the service on CPUs $SERVER_CPUS"
  SERVICE_CPUS=$SERVER_CPUS start_service
  SERVICE_PORT=$PORT

  NGINX_PORT=$(free_port)
  local top="$RUN/cores.$cores"
  mkdir -p "$top/nginx/logs" "$top/nginx/temp"
  local user_line="" conf="$top/nginx/nginx.conf"
  [[ $(id -u) == 0 ]] && user_line="user root root;"
  sed -e "s|@RUN@|$top|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@ROOT@|$MEDIA|g" \
    -e "s|@USER@|$user_line|g" -e "s|@WORKERS@|$cores|g" "$REPO/bench/serve_nginx.conf.in" >"$conf"
  log "starting nginx ($cores workers) on CPUs $SERVER_CPUS"
  taskset -c "$SERVER_CPUS" "$NGINX" -p "$top/nginx/" -e "$top/nginx/logs/error.log" \
    -c "$conf" >"$top/nginx/logs/console.log" 2>&1 &
  NGINX_PID=$!
  STARTED+=("$NGINX_PID")
  wait_for_port "$NGINX_PORT" "$NGINX_PID"
  # The master listens before it forks its workers.
  local tries
  for tries in $(seq 1 100); do
    mapfile -t NGINX_WORKERS < <(children_of "$NGINX_PID")
    ((${#NGINX_WORKERS[@]} >= cores)) && break
    sleep 0.1
  done
  ((${#NGINX_WORKERS[@]})) || die "nginx started no workers"

  OURS_URL="http://127.0.0.1:$SERVICE_PORT/library/file?id="
  PEER_URL="http://127.0.0.1:$NGINX_PORT/"
  OURS_PIDS=("$SERVICE_PID")
  PEER_PIDS=("$NGINX_PID" "${NGINX_WORKERS[@]}")
  check_intact
  # The service's event loops, by their threads' name (they start as it begins to serve).
  LOOPS=$(cat /proc/"$SERVICE_PID"/task/*/comm 2>/dev/null | awk '$0 == "http-loop" { n++ } END { print n + 0 }')
}

stop_servers() {
  stop "$NGINX_PID"
  stop "$SERVICE_PID"
}

declare -A FIG  # FIG[<cores>.<figure>.<ours|peer>]

# 1. One connection, one whole file. The two sides take turns, one download each, so a change
# in the machine's speed during the figure (it moved 20% between downloads here) falls on both.
download() {  # download <url> <side> <figure> <pid>...: one download; appends to DL[<figure>.<side>.*]
  local url=$1 side=$2 figure=$3 before after cs_before cs_after speed
  shift 3
  before=$(cpu_ticks "$@") cs_before=$(switches "$@")
  speed=$(taskset -c "$LOAD_CPUS" curl -s -o /dev/null -w '%{speed_download}' "$url")
  after=$(cpu_ticks "$@") cs_after=$(switches "$@")
  DL[$figure.$side.mbps]+=" $(awk -v b="$speed" 'BEGIN { printf "%.0f", b / 1e6 }')"
  DL[$figure.$side.cpu]+=" $(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", t * 1000 / hz }')"
  DL[$figure.$side.cs]+=" $((cs_after - cs_before))"
}
whole_files() {  # whole_files <cores>
  local cores=$1 figure side i
  declare -gA DL=()
  for figure in big mid; do
    log "$cores cores: single-connection throughput, $figure.mp4, the two sides in turn"
    for i in 1 2 3; do
      download "${OURS_URL}$figure.mp4" ours "$figure" "${OURS_PIDS[@]}"
      download "${PEER_URL}$figure.mp4" peer "$figure" "${PEER_PIDS[@]}"
    done
  done
  for side in ours peer; do
    # shellcheck disable=SC2086
    {
      FIG[$cores.big_mbps.$side]=$(median ${DL[big.$side.mbps]})
      FIG[$cores.big_cpu.$side]=$(median ${DL[big.$side.cpu]})
      FIG[$cores.big_cs.$side]=$(median ${DL[big.$side.cs]})
      FIG[$cores.mid_mbps.$side]=$(median ${DL[mid.$side.mbps]})
    }
  done
}

# 2. Random 1 MiB ranges of the 1 GiB file.
export OVENNA_BENCH_FILE_SIZE=$BIG_BYTES
load_once() {  # load_once <connections> <url> <pid>...: sets RUN_RPS RUN_P50 RUN_P99 RUN_CPU RUN_CS RUN_CLIENT
  local connections=$1 url=$2 before after output threads replies cs_before cs_after client_before client_after
  shift 2
  # One wrk thread per CPU of the load, never more than the connections.
  threads=$((LOAD_COUNT < connections ? LOAD_COUNT : connections))
  before=$(cpu_ticks "$@") cs_before=$(switches "$@")
  client_before=$(waited_ticks)
  output=$(taskset -c "$LOAD_CPUS" wrk -t "$threads" -c "$connections" -d "${WRK_SECONDS}s" --latency \
    -s "$REPO/bench/serve_range.lua" "$url")
  client_after=$(waited_ticks)
  after=$(cpu_ticks "$@") cs_after=$(switches "$@")
  if grep -q 'Non-2xx\|Socket errors' <<<"$output"; then
    printf '%s\n' "$output" >&2
    die "wrk saw errors against $url"
  fi
  replies=$(awk '/requests in/ { print $1 }' <<<"$output")
  [[ ${replies:-0} -gt 0 ]] || { printf '%s\n' "$output" >&2; die "no replies from $url"; }
  RUN_RPS=$(awk '/^Requests\/sec/ { printf "%.0f\n", $2 }' <<<"$output")
  RUN_P50=$(to_ms "$(awk '$1 == "50%" { print $2 }' <<<"$output")")
  RUN_P99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$output")")
  RUN_CPU=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    -v n="$replies" 'BEGIN { printf "%.1f\n", t * 1e6 / hz / n }')
  RUN_CS=$(awk -v c=$((cs_after - cs_before)) -v n="$replies" 'BEGIN { printf "%.2f\n", c / n }')
  RUN_CLIENT=$(awk -v t=$((client_after - client_before)) -v hz="$(getconf CLK_TCK)" \
    -v n="$replies" 'BEGIN { printf "%.1f\n", t * 1e6 / hz / n }')
}
ranges() {  # ranges <cores>
  local cores=$1 connections run side
  for connections in 1 16 64; do
    declare -A runs=()
    for run in 1 2 3; do
      log "$cores cores: wrk, $connections connections, ${WRK_SECONDS}s each (run $run of 3)"
      for side in ours peer; do
        if [[ $side == ours ]]; then
          load_once "$connections" "${OURS_URL}big.mp4" "${OURS_PIDS[@]}"
        else
          load_once "$connections" "${PEER_URL}big.mp4" "${PEER_PIDS[@]}"
        fi
        runs[rps.$side]+=" $RUN_RPS" runs[p50.$side]+=" $RUN_P50"
        runs[p99.$side]+=" $RUN_P99" runs[cpu.$side]+=" $RUN_CPU" runs[cs.$side]+=" $RUN_CS"
        runs[client.$side]+=" $RUN_CLIENT"
      done
    done
    for side in ours peer; do
      # shellcheck disable=SC2086
      {
        FIG[$cores.rps$connections.$side]=$(median ${runs[rps.$side]})
        FIG[$cores.p50_$connections.$side]=$(median ${runs[p50.$side]})
        FIG[$cores.p99_$connections.$side]=$(median ${runs[p99.$side]})
        FIG[$cores.cpu$connections.$side]=$(median ${runs[cpu.$side]})
        FIG[$cores.cs$connections.$side]=$(median ${runs[cs.$side]})
        FIG[$cores.client$connections.$side]=$(median ${runs[client.$side]})
      }
    done
    unset runs
  done
}

# 3. Idle keep-alive connections, then a fresh request beside them.
fresh_latency() {  # fresh_latency <url>: ms, median of 21 requests on new connections
  local runs=() i
  for i in $(seq 1 21); do runs+=("$(taskset -c "$LOAD_CPUS" curl -s -o /dev/null -w '%{time_total}' "$1")"); done
  awk -v s="$(median "${runs[@]}")" 'BEGIN { printf "%.3f\n", s * 1000 }'
}
idle() {  # idle <cores> <side> <port> <path> <pid>...
  local cores=$1 side=$2 port=$3 path=$4 before after opener fifo="$RUN/idle.fifo" line
  shift 4
  FIG[$cores.fresh_quiet.$side]=$(fresh_latency "http://127.0.0.1:$port$path")
  before=$(status_kib VmRSS "$@")
  rm -f "$fifo"
  mkfifo "$fifo"
  # The opener holds its connections until its standard input closes or it is ended.
  sleep infinity >"$fifo" &
  local holder=$!
  STARTED+=("$holder")
  taskset -c "$LOAD_CPUS" python3 "$REPO/bench/idle_connections.py" 127.0.0.1 "$port" "$path" "$IDLE" \
    <"$fifo" >"$RUN/idle.out" 2>&1 &
  opener=$!
  STARTED+=("$opener")
  for line in $(seq 1 1200); do
    grep -q '^ready' "$RUN/idle.out" && break
    kill -0 "$opener" 2>/dev/null || { cat "$RUN/idle.out" >&2; die "the opener failed against $side"; }
    sleep 0.1
  done
  grep -q "^ready $IDLE" "$RUN/idle.out" || die "the opener did not open $IDLE connections"
  sleep 1
  after=$(status_kib VmRSS "$@")
  FIG[$cores.idle_kib.$side]=$(awk -v a="$after" -v b="$before" -v n="$IDLE" 'BEGIN { printf "%.2f\n", (a - b) / n }')
  FIG[$cores.fresh.$side]=$(fresh_latency "http://127.0.0.1:$port$path")
  stop "$opener"
  stop "$holder"
  rm -f "$fifo"
}
idle_connections() {  # idle_connections <cores>
  local cores=$1 run key side
  declare -A idle_runs=()
  for run in 1 2 3; do
    log "$cores cores, ours: $IDLE idle connections (run $run of 3)"
    idle "$cores" ours "$SERVICE_PORT" "/library/file?id=tiny.mp4" "${OURS_PIDS[@]}"
    log "$cores cores, nginx: $IDLE idle connections (run $run of 3)"
    idle "$cores" peer "$NGINX_PORT" "/tiny.mp4" "${PEER_PIDS[@]}"
    for key in fresh_quiet idle_kib fresh; do
      for side in ours peer; do idle_runs[$key.$side]+=" ${FIG[$cores.$key.$side]}"; done
    done
  done
  for key in fresh_quiet idle_kib fresh; do
    for side in ours peer; do
      # shellcheck disable=SC2086
      FIG[$cores.$key.$side]=$(median ${idle_runs[$key.$side]})
    done
  done
}

# ---------------------------------------------------------------------------------------------
# The tables. "higher" figures pass at ours/peer >= target, "lower" ones at ours/peer <= target.
row() { printf '%-44s %10s %10s %7s  %-10s %s\n' "$@"; }
ratio_of() {  # ratio_of <ours> <peer>
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "-" }'
}
verdict_of() {  # verdict_of <ratio> <higher|lower|-> <target>
  case $2 in
    higher) awk -v r="$1" -v t="$3" 'BEGIN { print (r != "-" && r + 0 >= t) ? "PASS" : "MISS" }' ;;
    lower) awk -v r="$1" -v t="$3" 'BEGIN { print (r != "-" && r + 0 <= t) ? "PASS" : "MISS" }' ;;
    *) echo "-" ;;
  esac
}
report() {  # report <label> <key> <higher|lower|-> <target ratio>
  local ours=${FIG[$CORES.$2.ours]} peer=${FIG[$CORES.$2.peer]} ratio target="-"
  ratio=$(ratio_of "$ours" "$peer")
  [[ $3 == higher ]] && target=">= ${4}x"
  [[ $3 == lower ]] && target="<= ${4}x"
  row "$1" "$ours" "$peer" "$ratio" "$target" "$(verdict_of "$ratio" "$3" "$4")"
}
print_table() {  # print_table <cores>
  CORES=$1
  local c
  echo
  echo "Content serving benchmark at $CORES cores: /library/file beside nginx $("$NGINX" -v 2>&1 | sed 's/.*nginx\///')"
  echo "  the service (${FIG[$CORES.loops]} event loops) and nginx (worker_processes $CORES) on CPUs ${FIG[$CORES.cpus]};" \
    "${FIG[$CORES.load]}"
  echo "  files in the page cache: 1 GiB and 100 MiB; wrk ${WRK_SECONDS}s per run, random 1 MiB ranges"
  echo "  server CPU = utime+stime from /proc (nginx: master + $CORES workers);" \
    "context switches = voluntary + involuntary, every thread"
  echo "  load average before: ${FIG[$CORES.load_before]}; after: ${FIG[$CORES.load_after]}"
  echo
  row "figure" "ours" "nginx" "ratio" "target" "result"
  report "1 GiB file, one connection, MB/s" big_mbps higher 1.0
  report "100 MiB file, one connection, MB/s" mid_mbps higher 1.0
  report "1 GiB file: server CPU per download, ms" big_cpu lower 1.0
  report "1 GiB file: context switches per download" big_cs - 0
  for c in 1 16 64; do
    report "ranges, $c conn: requests/s" "rps$c" higher 1.0
    report "ranges, $c conn: p50 latency, ms" "p50_$c" - 0
    report "ranges, $c conn: p99 latency, ms" "p99_$c" lower 1.1
    report "ranges, $c conn: server CPU per reply, us" "cpu$c" lower 1.0
    report "ranges, $c conn: context switches per reply" "cs$c" - 0
    report "ranges, $c conn: wrk CPU per reply, us" "client$c" - 0
  done
  if [[ -n ${FIG[$CORES.idle_kib.ours]:-} ]]; then
    report "fresh request, no idle connections, ms" fresh_quiet - 0
    report "fresh request beside $IDLE idle, ms" fresh lower 2.0
    row "memory per idle connection, KiB" "${FIG[$CORES.idle_kib.ours]}" "${FIG[$CORES.idle_kib.peer]}" \
      "$(ratio_of "${FIG[$CORES.idle_kib.ours]}" "${FIG[$CORES.idle_kib.peer]}")" \
      "<= 4 KiB" "$(awk -v a="${FIG[$CORES.idle_kib.ours]}" 'BEGIN { print (a <= 4) ? "PASS" : "MISS" }')"
  fi
  report "peak RSS (VmHWM), MiB" hwm_mib - 0
}
# The ranges' targets at every core count, one line each: ours/nginx ratios.
print_summary() {
  local cores c ratio line misses=0
  echo
  echo "Ours and nginx at each core count: random 1 MiB ranges (req/s >= 1.0x, p99 <= 1.1x, CPU per reply"
  echo "<= 1.0x) and whole files (one connection: MB/s >= 1.0x, CPU per 1 GiB download <= 1.0x)"
  printf '%-6s %-12s %-26s %-26s %-26s %s\n' cores conn "req/s ours nginx ratio" "p99 ms ours nginx ratio" \
    "CPU/reply us ours nginx ratio" "load before/after"
  for cores in "${CORE_COUNTS[@]}"; do
    CORES=$cores
    for c in 1 16 64; do
      line=""
      for key in "rps$c higher 1.0" "p99_$c lower 1.1" "cpu$c lower 1.0"; do
        read -r figure direction target <<<"$key"
        ratio=$(ratio_of "${FIG[$cores.$figure.ours]}" "${FIG[$cores.$figure.peer]}")
        [[ $(verdict_of "$ratio" "$direction" "$target") == PASS ]] || { ratio="$ratio!"; misses=$((misses + 1)); }
        line+=$(printf '%-26s ' "${FIG[$cores.$figure.ours]} ${FIG[$cores.$figure.peer]} $ratio")
      done
      printf '%-6s %-12s %s%s\n' "$cores" "$c" "$line" "${FIG[$cores.load_before]} / ${FIG[$cores.load_after]}"
    done
    line=""
    for key in "big_mbps higher 1.0" "mid_mbps higher 1.0" "big_cpu lower 1.0"; do
      read -r figure direction target <<<"$key"
      ratio=$(ratio_of "${FIG[$cores.$figure.ours]}" "${FIG[$cores.$figure.peer]}")
      [[ $(verdict_of "$ratio" "$direction" "$target") == PASS ]] || { ratio="$ratio!"; misses=$((misses + 1)); }
      line+="$figure ${ratio}x  "
    done
    printf '%-6s %-12s %s\n' "$cores" "whole files" "$line"
  done
  echo "  ratios marked ! miss their target ($misses)"
}

# ---------------------------------------------------------------------------------------------
# Each core count in turn: both servers started on its CPUs, measured, stopped.
for cores in "${CORE_COUNTS[@]}"; do
  start_servers "$cores"
  FIG[$cores.cpus]=$SERVER_CPUS
  FIG[$cores.load]=$LOAD_NOTE
  FIG[$cores.loops]=$LOOPS
  FIG[$cores.load_before]=$(cut -d' ' -f1-3 /proc/loadavg)
  whole_files "$cores"
  ranges "$cores"
  [[ $cores == "${CORE_COUNTS[0]}" ]] && idle_connections "$cores"
  FIG[$cores.load_after]=$(cut -d' ' -f1-3 /proc/loadavg)
  FIG[$cores.hwm_mib.ours]=$(awk -v k="$(status_kib VmHWM "${OURS_PIDS[@]}")" 'BEGIN { printf "%.1f\n", k / 1024 }')
  FIG[$cores.hwm_mib.peer]=$(awk -v k="$(status_kib VmHWM "${PEER_PIDS[@]}")" 'BEGIN { printf "%.1f\n", k / 1024 }')
  stop_servers
  print_table "$cores" >>"$RUN/tables.txt"
done
cat "$RUN/tables.txt"
print_summary
