#!/usr/bin/env bash
# Play state benchmark: the service's CPU for a "/library/progress" save (the position of one
# track committed to the play state database) beside its CPU for a "/health" reply, and for a
# revalidation of "/library/progress" holding 10,000 stored states (304) beside "/health",
# all measured in one run of one service.
#
#   bench/progress.sh            (on Debian 12; from anywhere)
#
# Environment:
#   OVENNA_BENCH_DIR       work folder (default /tmp/ovenna-bench-progress)
#   OVENNA_BENCH_REQUESTS  requests of each kind per run (default 20000)
#   OVENNA_BENCH_BUILD     Release build folder, relative to the repository or absolute
#                          (default build-bench-list, shared with bench/list.sh)
#   OVENNA_BENCH_BIN       a service binary to use as it is instead of building one
#
# The figures are the service's utime + stime (from /proc) over each kind of request divided by
# their number, the median of three runs, sent over 1 and over 4 keep-alive connections (each request,
# header and body, in one write, as a browser sends a small body); beside them, the
# CPU of the database's own commit (the same statement and settings, from Python's sqlite3). Everything it
# starts runs as its own child and is ended by pid.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${OVENNA_BENCH_DIR:-/tmp/ovenna-bench-progress}
REQUESTS=${OVENNA_BENCH_REQUESTS:-20000}
TRACKS=10000

source "$REPO/bench/common.sh"
binary_in build-bench-list
require cmake ninja python3

mkdir -p "$WORK"
service_binary
RUN=$(mktemp -d "$WORK/run.XXXXXX")

log "a library of $TRACKS files"
mkdir -p "$RUN/home/Music/Films"
for ((folder = 0; folder < TRACKS / 100; folder++)); do
  mkdir -p "$RUN/home/Music/Films/$folder"
  for ((n = 0; n < 100; n++)); do : >"$RUN/home/Music/Films/$folder/$n.mp3"; done
done

start_service
log "service pid $SERVICE_PID on port $PORT"
python3 "$REPO/bench/progress_load.py" --port "$PORT" --pid "$SERVICE_PID" --tracks "$TRACKS" \
  --requests "$REQUESTS" --connections 1 4 --work "$RUN"
