#!/usr/bin/env bash
# Start-up benchmark: from exec to the first "/health" answer that shows both media tools
# detected, beside the time of `ffmpeg -version` followed by `ffprobe -version` (the two runs
# that detection itself cannot avoid).
#
#   bench/startup.sh            (on Debian 12, with ffmpeg installed; from anywhere)
#
# Environment:
#   OVENNA_BENCH_DIR    work folder (default /tmp/ovenna-bench-startup)
#   OVENNA_BENCH_RUNS   timed runs of each side (default 3); the figures are their medians
#   OVENNA_BENCH_BUILD  Release build folder, relative to the repository or absolute
#                       (default build-bench-list, shared with bench/list.sh)
#   OVENNA_BENCH_BIN    a service binary to use as it is instead of building one
#
# The service starts with an empty library, so the figure is start-up alone. Everything it
# starts runs as its own child and is ended by pid.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${OVENNA_BENCH_DIR:-/tmp/ovenna-bench-startup}
RUNS=${OVENNA_BENCH_RUNS:-3}

source "$REPO/bench/common.sh"
binary_in build-bench-list
require cmake ninja python3 ffmpeg ffprobe

mkdir -p "$WORK"
service_binary

RUN=$(mktemp -d "$WORK/run.XXXXXX")
mkdir -p "$RUN/config/Ovenna" "$RUN/cache" "$RUN/home" "$RUN/empty"
printf '{"libraryRoot": "%s", "pairToken": "x"}\n' "$RUN/empty" >"$RUN/config/Ovenna/local-config.json"

# One timed start: exec, then connect as soon as the listener takes connections and ask for
# "/health"; the request waits in the listener's queue until the service serves. Prints the
# seconds to a 200 answer with "mkvReady":true. The timer runs in Python, so a shell's fork
# and exec are not counted against either side.
time_startup() {  # time_startup <port>
  env -i "PATH=$PATH" "HOME=$RUN/home" OVENNA_NO_BROWSER=1 "OVENNA_HELPER_ADDR=127.0.0.1:$1" \
    "OVENNA_CONFIG_ROOT=$RUN/config" "OVENNA_HELPER_CACHE_ROOT=$RUN/cache" \
    python3 - "$BIN" "$1" "$RUN/service.log" <<'PY'
import os, socket, subprocess, sys, time
binary, port, log_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
request = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
with open(log_path, "wb") as log:
    start = time.perf_counter()
    child = subprocess.Popen([binary], stdout=log, stderr=log, env=dict(os.environ))
    try:
        while True:
            if child.poll() is not None:
                sys.exit("the service ended during start-up")
            try:
                conn = socket.create_connection(("127.0.0.1", port), timeout=30)
            except ConnectionRefusedError:
                time.sleep(0.0005)
                continue
            conn.sendall(request)
            reply = b""
            while chunk := conn.recv(65536):
                reply += chunk
            conn.close()
            end = time.perf_counter()
            break
    finally:
        child.terminate()
        child.wait()
if not reply.startswith(b"HTTP/1.1 200") or b'"mkvReady":true' not in reply:
    sys.exit("unexpected /health reply: " + reply.decode(errors="replace"))
print(f"{end - start:.6f}")
PY
}

time_versions() {
  python3 - <<'PY'
import subprocess, time
start = time.perf_counter()
for tool in ("ffmpeg", "ffprobe"):
    subprocess.run([tool, "-version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
print(f"{time.perf_counter() - start:.6f}")
PY
}

# The same two runs started at once and waited for: what detection itself costs when it runs
# them side by side, with nothing of the service around it. No start-up that runs both tools
# can be faster; on a machine whose two cores do not each run at full speed when both are
# busy, this alone can be above 0.7x the runs in turn.
time_versions_at_once() {
  python3 - <<'PY'
import subprocess, time
start = time.perf_counter()
children = [subprocess.Popen([tool, "-version"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for tool in ("ffmpeg", "ffprobe")]
for child in children:
    if child.wait() != 0:
        raise SystemExit("-version failed")
print(f"{time.perf_counter() - start:.6f}")
PY
}

log "warming up"
PORT=$(free_port)
time_startup "$PORT" >/dev/null || { cat "$RUN/service.log" >&2; die "the service did not answer"; }
time_versions >/dev/null
time_versions_at_once >/dev/null
ours=() peer=() floor=()
for run in $(seq 1 "$RUNS"); do
  log "run $run of $RUNS"
  ours+=("$(time_startup "$PORT")") || { cat "$RUN/service.log" >&2; die "the service did not answer"; }
  peer+=("$(time_versions)")
  floor+=("$(time_versions_at_once)")
done
OURS_MS=$(awk -v s="$(median "${ours[@]}")" 'BEGIN { printf "%.1f\n", s * 1000 }')
PEER_MS=$(awk -v s="$(median "${peer[@]}")" 'BEGIN { printf "%.1f\n", s * 1000 }')
RATIO=$(awk -v a="$OURS_MS" -v b="$PEER_MS" 'BEGIN { printf "%.2f\n", a / b }')
FLOOR_MS=$(awk -v s="$(median "${floor[@]}")" 'BEGIN { printf "%.1f\n", s * 1000 }')
FLOOR_RATIO=$(awk -v a="$FLOOR_MS" -v b="$PEER_MS" 'BEGIN { printf "%.2f\n", a / b }')

echo
echo "Start-up benchmark: median of $RUNS runs each; $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  ours: exec to the first /health answer with both tools detected (empty library)"
echo "  peer: ffmpeg -version, then ffprobe -version"
echo "  both at once: the two runs started together, nothing else (the least any start-up can take)"
echo
printf '%-44s %10s %10s %7s  %-10s %s\n' "figure" "ours" "peer" "ratio" "target" "result"
printf '%-44s %10s %10s %7s  %-10s %s\n' "start-up to first /health, ms" "$OURS_MS" "$PEER_MS" \
  "$RATIO" "<= 0.7x" "$(awk -v r="$RATIO" 'BEGIN { print (r + 0 <= 0.7) ? "PASS" : "MISS" }')"
printf '%-44s %10s %10s %7s  %-10s %s\n' "both -version runs at once, ms" "$FLOOR_MS" "$PEER_MS" \
  "$FLOOR_RATIO" "-" "-"
