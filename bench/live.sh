#!/usr/bin/env bash
# Playing while preparing: a 1080p HEVC MKV (made with libx265) prepared through the service,
# with the live form (live=1) and without, in the same run. Prints:
#   - press "Prepare for playback" -> first frame on screen in headless Chromium (median);
#   - the conversion's wall time (POST to "ready") with the live form and without (medians),
#     and their ratio;
#   - stalls while the live form plays from the first frame to the end of the video, the
#     conversion running faster than real time (one run, watched to the end);
#   - whether the prepared copy has the same streams, frame counts and duration with and
#     without the live form.
#
#   bench/live.sh         (on Debian 12, from the repository's top folder or anywhere)
#
# Environment:
#   OVENNA_BENCH_DIR      work folder; the generated clip is kept there (default /tmp/ovenna-bench-live)
#   OVENNA_BENCH_BUILD    Release build folder, relative to the repository or absolute (default build-bench)
#   OVENNA_BENCH_BIN      a service binary to use as it is instead of building one
#   OVENNA_BENCH_RUNS     timed runs of each figure; the median is printed (default 3)
#   OVENNA_BENCH_SECONDS  length of the clip, which is also the stall run (default 300: five minutes)
#
# Everything it starts runs as its own child and is ended by pid on exit; only the clip stays.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${OVENNA_BENCH_DIR:-/tmp/ovenna-bench-live}
RUNS=${OVENNA_BENCH_RUNS:-3}
SECONDS_LONG=${OVENNA_BENCH_SECONDS:-300}
BUILD_NAME=${OVENNA_BENCH_BUILD:-build-bench}
BUILD_DIR=$(cd "$REPO" && realpath -m "$BUILD_NAME")
BIN=${OVENNA_BENCH_BIN:-$BUILD_DIR/ovenna-local-streamer}

source "$REPO/bench/common.sh"

require cmake ninja curl python3 ffmpeg ffprobe node
[[ -x /usr/bin/chromium ]] || install_missing chromium
mkdir -p "$WORK"
service_binary
if [[ ! -d $REPO/e2e/node_modules/playwright-core ]]; then
  log "installing the browser tests' packages (npm ci)"
  (cd "$REPO/e2e" && npm ci --no-audit --no-fund >/dev/null)
fi

# ---------------------------------------------------------------------------------------------
# The clip, made once and kept: 1920x1080 at 24 fps, HEVC 4:2:0, with AC3 5.1 sound; both
# streams convert.
CLIP="$WORK/hevc1080-${SECONDS_LONG}s.mkv"
if [[ ! -f $CLIP ]]; then
  log "making $CLIP (once; slow)"
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=24:duration=$SECONDS_LONG" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$SECONDS_LONG" \
    -c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p -c:a ac3 -ac 6 \
    "$CLIP.partial.mkv"
  mv "$CLIP.partial.mkv" "$CLIP"
fi

RUN=$(mktemp -d "$WORK/run.XXXXXX")
LIBRARY="$RUN/library"
mkdir -p "$LIBRARY" "$RUN/config/Ovenna" "$RUN/cache" "$RUN/home"
printf '{"libraryRoot": "%s", "pairToken": "x"}\n' "$LIBRARY" >"$RUN/config/Ovenna/local-config.json"
# Every preparation is of a file of its own name (a hard link to the clip), since a finished
# preparation is found again and not repeated.
for run in $(seq 1 "$RUNS"); do
  for kind in plain live page; do ln "$CLIP" "$LIBRARY/$kind $run.mkv"; done
done

start_service OVENNA_WEB_ROOT="$REPO/web"

# POSTs (with live=1 when asked) and polls every 50 ms until "ready"; prints the wall time.
prepare() {  # prepare <id> <live: 0 or 1>
  python3 - "$PORT" "$1" "$2" <<'PY'
import http.client, json, sys, time, urllib.parse
port, item, live = int(sys.argv[1]), sys.argv[2], sys.argv[3] == "1"
query = {"id": item, "voiceSyncMs": "0"}
path = "/library/mkv/prepare?" + urllib.parse.urlencode(query)
post = "/library/mkv/prepare?" + urllib.parse.urlencode({**query, **({"live": "1"} if live else {})})
conn = http.client.HTTPConnection("127.0.0.1", port)
def ask(method, target):
    conn.request(method, target)
    reply = conn.getresponse()
    body = reply.read()
    if reply.status != 200:
        sys.exit(f"{method} {target}: {reply.status} {body!r}")
    return json.loads(body)["preparation"]
start = time.perf_counter()
record = ask("POST", post)
while record["status"] == "preparing":
    time.sleep(0.05)
    record = ask("GET", path)
end = time.perf_counter()
if record["status"] != "ready":
    sys.exit(f"{item} ended {record['status']}: {record.get('message')}")
print(f"{end - start:.6f}")
PY
}

streams() {  # streams <file>: what must not differ between the two copies
  ffprobe -v error -show_entries \
    format=duration:stream=codec_type,codec_name,profile,pix_fmt,width,height,r_frame_rate,sample_rate,channels,nb_frames,duration \
    -of compact "$1"
}

log "load before the runs: $(uptime)"
plain=() live=() first=()
for run in $(seq 1 "$RUNS"); do
  log "run $run of $RUNS: without the live form"
  plain+=("$(prepare "plain $run.mkv" 0)")
  log "run $run of $RUNS: with the live form"
  live+=("$(prepare "live $run.mkv" 1)")
  log "run $run of $RUNS: press Prepare in Chromium"
  watch=0
  ((run == 1)) && watch=$SECONDS_LONG
  result=$(cd "$REPO/e2e" && node bench-live.mjs "http://127.0.0.1:$PORT/" "page $run" "$watch") ||
    die "the browser run failed"
  log "$result"
  first+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["firstFrame"])' "$result")")
  if ((run == 1)); then watched=$result; fi
done

same=no
if [[ "$(streams "$LIBRARY/plain 1.ovenna.mp4")" == "$(streams "$LIBRARY/live 1.ovenna.mp4")" ]]; then same=yes; fi

p=$(median "${plain[@]}")
l=$(median "${live[@]}")
f=$(median "${first[@]}")
printf '\nclip: %s s of 1920x1080 HEVC at 24 fps with AC3 5.1; %s runs; load: %s\n' "$SECONDS_LONG" "$RUNS" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-52s %10.3fs   (target <= 10 s)\n' "press Prepare -> first frame in Chromium (median)" "$f"
printf '%-52s %10.3fs\n' "conversion without the live form (median)" "$p"
printf '%-52s %10.3fs\n' "conversion with the live form (median)" "$l"
awk -v p="$p" -v l="$l" 'BEGIN { printf "%-52s %10.3fx   (target <= 1.05x)\n", "with / without", l / p }'
python3 - "$watched" "$p" "$SECONDS_LONG" <<'PY'
import json, sys
r, convert, length = json.loads(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"{'stalls while the live form played to the end':<52} {r['stalls']:>10d}    (target: none; {r['stalledSeconds']:.2f} s stalled,"
      f" {r['watched']:.1f} s watched, conversion at {length / convert:.2f}x real time)")
PY
printf '%-52s %10s\n' "prepared copy: same streams and duration as without" "$same"
if [[ $same != yes ]]; then
  diff <(streams "$LIBRARY/plain 1.ovenna.mp4") <(streams "$LIBRARY/live 1.ovenna.mp4") >&2 || true
fi
