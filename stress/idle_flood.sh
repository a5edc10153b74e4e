#!/usr/bin/env bash
# Idle connections beyond the descriptor limit: the service runs with an open-file limit of
# LIMIT, others open more idle connections than that from this computer, and fresh requests
# from this computer must still be answered at once.
#
#   stress/idle_flood.sh        (on Debian 12; builds a Release binary of its own)
#
# Prints the latency of fresh "/health" requests on new connections before and while the
# connections are held, the service's open descriptors and its memory.
#
# Environment:
#   OVENNA_STRESS_LIMIT    the service's open-file limit (default 20000)
#   OVENNA_STRESS_IDLE     idle connections to open (default 24000, in holders of 12000)
#   OVENNA_STRESS_BUILD    Release build folder (default build-bench)
#
# Everything it starts runs as its own child and is ended by pid on exit.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
LIMIT=${OVENNA_STRESS_LIMIT:-20000}
IDLE=${OVENNA_STRESS_IDLE:-24000}
PER_HOLDER=12000
BUILD_NAME=${OVENNA_STRESS_BUILD:-build-bench}
BUILD_DIR=$(cd "$REPO" && realpath -m "$BUILD_NAME")
BIN="$BUILD_DIR/ovenna-local-streamer"

source "$REPO/bench/common.sh"
require cmake ninja curl python3

# The holders need a descriptor per connection; the service gets exactly LIMIT.
ulimit -n "$(ulimit -Hn)"
(($(ulimit -n) >= PER_HOLDER + 100)) || die "the open-file limit $(ulimit -n) is below $PER_HOLDER"

log "building $BIN"
(cd "$REPO" &&
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVENNA_TESTS=OFF &&
  cmake --build "$BUILD_DIR" -j2 --target ovenna-local-streamer) >/tmp/ovenna-stress-build.log 2>&1 ||
  { tail -n 40 /tmp/ovenna-stress-build.log >&2; die "build failed"; }

RUN=$(mktemp -d /tmp/ovenna-stress.XXXXXX)
mkdir -p "$RUN/home" "$RUN/config" "$RUN/cache" "$RUN/music"
PORT=$(free_port)
# The service raises its soft limit to the hard one, so the hard limit is what it gets.
(ulimit -Sn "$LIMIT" && ulimit -Hn "$LIMIT" &&
  exec env -i "PATH=$PATH" "HOME=$RUN/home" OVENNA_NO_BROWSER=1 "OVENNA_HELPER_ADDR=127.0.0.1:$PORT" \
    "OVENNA_CONFIG_ROOT=$RUN/config" "OVENNA_HELPER_CACHE_ROOT=$RUN/cache" "$BIN") \
  >"$RUN/service.log" 2>&1 &
SERVICE=$!
STARTED+=("$SERVICE")
for _ in $(seq 1 300); do
  grep -q "listening on" "$RUN/service.log" && break
  kill -0 "$SERVICE" 2>/dev/null || { cat "$RUN/service.log" >&2; die "the service ended"; }
  sleep 0.1
done
URL="http://127.0.0.1:$PORT/health"

fresh() {  # fresh: median and slowest time of 21 requests, each on a new connection
  local i
  for i in $(seq 1 21); do
    curl -s -o /dev/null --max-time 10 -w '%{http_code} %{time_total}\n' "$URL" || true
  done >"$RUN/fresh.txt"
  local failed
  failed=$(awk '$1 != 200' "$RUN/fresh.txt" | wc -l)
  awk '{ print $2 * 1000 }' "$RUN/fresh.txt" | sort -g | awk -v failed="$failed" '{ v[NR] = $1 }
    END { printf "median %.2f ms, slowest %.2f ms, failed %d of %d\n", v[int((NR + 1) / 2)], v[NR], failed, NR }'
}
descriptors() { ls "/proc/$SERVICE/fd" | wc -l; }
rss_mib() { awk '$1 == "VmRSS:" { printf "%.1f", $2 / 1024 }' "/proc/$SERVICE/status"; }

QUIET="$(fresh)"
log "quiet: $QUIET"

holders=$(((IDLE + PER_HOLDER - 1) / PER_HOLDER))
for i in $(seq 1 "$holders"); do
  count=$PER_HOLDER
  ((i == holders)) && count=$((IDLE - PER_HOLDER * (holders - 1)))
  mkfifo "$RUN/hold$i.in"
  sleep infinity >"$RUN/hold$i.in" &
  STARTED+=("$!")
  python3 "$REPO/stress/hold_connections.py" 127.0.0.1 "$PORT" "$count" <"$RUN/hold$i.in" >"$RUN/hold$i.out" 2>&1 &
  STARTED+=("$!")
done
opened=0
for i in $(seq 1 "$holders"); do
  for _ in $(seq 1 1200); do
    grep -q '^ready' "$RUN/hold$i.out" && break
    sleep 0.1
  done
  n=$(awk '/^ready/ { print $2 }' "$RUN/hold$i.out")
  opened=$((opened + ${n:-0}))
done
sleep 1
log "holding $opened connections"
BUSY="$(fresh)"

echo
echo "Idle connections beyond the descriptor limit (service limit $LIMIT descriptors)"
echo "  fresh /health, no idle connections:        $QUIET"
echo "  fresh /health, $opened connections held: $BUSY"
echo "  service descriptors open: $(descriptors) (limit $LIMIT); RSS $(rss_mib) MiB"
kill -0 "$SERVICE" 2>/dev/null && echo "  the service is still running"
