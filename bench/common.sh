# Shared by the benchmark scripts: logging, the children they start (ended by pid on exit),
# and the tools they need. Sourced, not run.

log() { printf '== %s\n' "$*" >&2; }
die() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; exit 1; }

# Processes we start, ended by pid when the script exits for any reason; RUN is a scratch
# folder removed then.
STARTED=()
RUN=""
cleanup() {
  local pid
  for pid in "${STARTED[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  done
  for pid in "${STARTED[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n $RUN && -d $RUN ]]; then rm -rf "$RUN"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

forget() {  # forget <pid>: drops a pid that has been ended and reaped
  local kept=() pid
  for pid in "${STARTED[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  STARTED=("${kept[@]}")
}

stop() {  # stop <pid>: ends one of our children and reaps it
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  forget "$1"
}

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/debian-packages.sh"

# install_missing <package>...: the Debian packages of the peers and load tools, when their
# programs are missing (nginx is looked for at /usr/sbin/nginx).
install_missing() {
  local missing=() package
  for package in "$@"; do
    if [[ $package == nginx ]]; then
      [[ -x /usr/sbin/nginx ]] || missing+=(nginx)
    else
      command -v "$package" >/dev/null || missing+=("$package")
    fi
  done
  ((${#missing[@]})) || return 0
  install_debian_packages "${missing[@]}" || die "needs ${missing[*]}; run as root to install them"
}

# service_binary: the Release service at $BIN, built in $BUILD_DIR of $REPO (log in $WORK)
# unless OVENNA_BENCH_BIN names a binary to use as it is.
service_binary() {
  if [[ -z ${OVENNA_BENCH_BIN:-} ]]; then
    log "building $BIN"
    (cd "$REPO" &&
      cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVENNA_TESTS=OFF &&
      cmake --build "$BUILD_DIR" -j2 --target ovenna-local-streamer) >"$WORK/build.log" 2>&1 ||
      { tail -n 40 "$WORK/build.log" >&2; die "build failed (log: $WORK/build.log)"; }
  fi
  [[ -x $BIN ]] || die "no service binary at $BIN"
}

# binary_in <build folder>: sets BUILD_DIR (OVENNA_BENCH_BUILD, else <build folder>, relative to
# $REPO or absolute) and BIN (OVENNA_BENCH_BIN, else the service in BUILD_DIR).
binary_in() {
  BUILD_DIR=$(cd "$REPO" && realpath -m "${OVENNA_BENCH_BUILD:-$1}")
  BIN=${OVENNA_BENCH_BIN:-$BUILD_DIR/ovenna-local-streamer}
}

# require <program>...: programs the README's set-up installs.
require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || die "$tool is missing: install the build packages first (see README.md)"
  done
}

free_port() {  # a loopback port that nothing listens on now
  local port attempt
  for attempt in $(seq 1 100); do
    port=$((20000 + RANDOM % 12000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  die "no free loopback port found"
}

# start_service [NAME=value...]: the service at $BIN on a free loopback port ($PORT, its pid in
# $SERVICE_PID), with the given extra environment, its home, configuration and cache under
# $SERVICE_HOME (default $RUN) and its console in $SERVICE_LOG (default $RUN/console.log);
# returns once it is listening, which comes after its library is scanned. A start that ends
# first (the port was taken meanwhile) is tried once more on a new port. With $SERVICE_CPUS set
# (a taskset list such as "0-3"), the service may run only on those CPUs.
start_service() {
  local attempt tries home=${SERVICE_HOME:-$RUN} console=${SERVICE_LOG:-$RUN/console.log}
  local pin=()
  [[ -n ${SERVICE_CPUS:-} ]] && pin=(taskset -c "$SERVICE_CPUS")
  for attempt in 1 2; do
    PORT=$(free_port)
    env -i PATH="$PATH" HOME="$home/home" OVENNA_NO_BROWSER=1 OVENNA_HELPER_ADDR="127.0.0.1:$PORT" \
      OVENNA_CONFIG_ROOT="$home/config" OVENNA_HELPER_CACHE_ROOT="$home/cache" "$@" "${pin[@]}" "$BIN" \
      >"$console" 2>&1 &
    SERVICE_PID=$!
    STARTED+=("$SERVICE_PID")
    for tries in $(seq 1 1200); do
      grep -q "listening on" "$console" && return 0
      kill -0 "$SERVICE_PID" 2>/dev/null || break
      sleep 0.05
    done
    stop "$SERVICE_PID"
  done
  cat "$console" >&2
  die "the service did not start"
}

median() {  # median of the numbers given as arguments
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# usable_cpus: the CPUs this script may run on (its affinity mask), one number a line.
usable_cpus() {
  python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")'
}

# cpu_list <cpu>...: the CPUs as a taskset list ("0,1,2,3").
cpu_list() {
  local IFS=,
  echo "$*"
}

cpu_ticks() {  # cpu_ticks <pid>...: utime + stime of the processes, in clock ticks
  local pid sum=0 stat rest
  for pid in "$@"; do
    stat=$(<"/proc/$pid/stat")
    rest=${stat##*) }  # fields from the third on; the name may hold spaces
    read -r -a fields <<<"$rest"
    sum=$((sum + fields[11] + fields[12]))
  done
  echo "$sum"
}

children_of() {  # children_of <pid>: the pids whose parent is <pid>
  local stat rest ppid path
  for path in /proc/[0-9]*/stat; do
    { stat=$(<"$path"); } 2>/dev/null || continue  # the process may have ended meanwhile
    rest=${stat##*) }
    read -r -a fields <<<"$rest"
    ppid=${fields[1]}
    [[ $ppid == "$1" ]] && { path=${path#/proc/}; echo "${path%/stat}"; }
  done
  return 0
}

wait_for_port() {  # wait_for_port <port> <pid>
  local tries
  for tries in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || die "process $2 ended before listening on $1"
    sleep 0.1
  done
  die "nothing listens on port $1"
}

# wrk at $CONNECTIONS connections for $WRK_SECONDS against <url> while sampling the CPU of
# <pid>... Sets LOAD_RPS, LOAD_REPLIES, LOAD_CPU_MS (server CPU milliseconds per reply).
TICKS_PER_SECOND=$(getconf CLK_TCK)
load() {  # load <url> <pid>...
  local url=$1 before after output
  shift
  before=$(cpu_ticks "$@")
  output=$(wrk -t 2 -c "$CONNECTIONS" -d "${WRK_SECONDS}s" "$url")
  after=$(cpu_ticks "$@")
  LOAD_REPLIES=$(awk '/requests in/ { print $1 }' <<<"$output")
  LOAD_RPS=$(awk '/^Requests\/sec/ { print $2 }' <<<"$output")
  if grep -q 'Non-2xx\|Socket errors' <<<"$output"; then
    printf '%s\n' "$output" >&2
    die "wrk saw errors against $url"
  fi
  [[ ${LOAD_REPLIES:-0} -gt 0 ]] || { printf '%s\n' "$output" >&2; die "no replies from $url"; }
  LOAD_CPU_MS=$(awk -v t=$((after - before)) -v hz="$TICKS_PER_SECOND" -v n="$LOAD_REPLIES" \
    'BEGIN { printf "%.3f\n", t * 1000 / hz / n }')
}

# start_nginx <path> <file>: nginx with $RUN/nginx/nginx.conf (logs in $RUN/nginx/logs) on
# $NGINX_PORT, checked to serve <path> as the bytes of <file>. Sets NGINX_PID, NGINX_URL and
# NGINX_WORKERS.
start_nginx() {
  "$NGINX" -p "$RUN/nginx/" -e "$RUN/nginx/logs/error.log" -c "$RUN/nginx/nginx.conf" \
    >"$RUN/nginx/logs/console.log" 2>&1 &
  NGINX_PID=$!
  STARTED+=("$NGINX_PID")
  wait_for_port "$NGINX_PORT" "$NGINX_PID"
  NGINX_URL="http://127.0.0.1:$NGINX_PORT$1"
  curl -s -o "$RUN/nginx-copy" "$NGINX_URL"
  cmp -s "$2" "$RUN/nginx-copy" || die "nginx does not serve the same bytes"
  rm -f "$RUN/nginx-copy"
  local tries
  for tries in $(seq 1 50); do  # the master may listen before its workers are forked
    mapfile -t NGINX_WORKERS < <(children_of "$NGINX_PID")
    ((${#NGINX_WORKERS[@]})) && break
    sleep 0.1
  done
  ((${#NGINX_WORKERS[@]})) || die "nginx started no workers"
}
