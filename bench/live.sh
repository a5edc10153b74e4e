#!/usr/bin/env bash
# Playing while preparing: a 1080p HEVC MKV with two AC3 5.1 languages (made with libx265; the
# first language a 440 Hz tone, the second 880 Hz) prepared through the service, the service and
# its FFmpeg runs pinned to two cores (taskset). Each timed run starts a fresh service and
# presses "Prepare for playback" in headless Chromium (not pinned: the viewer's device), and
# prints (medians):
#   - press Prepare -> first frame on screen, and the seek bar's length at that frame;
#   - a seek to 80 % of the film, far past the conversion -> a frame played there;
#   - a switch to the second language during the conversion -> its tone in the element's sound
#     (only when the live form offers both languages);
#   - on a flash-and-beep clip of the same form (a white frame and a beep 2 s after every
#     segment's start), the sound against the picture at the first flash after a seek to 80 %,
#     measured as the Voice Sync checks measure it (Web Audio and requestVideoFrameCallback);
# then, unless OVENNA_BENCH_COMPARE=0, on one service:
#   - the conversion's wall time (POST to "ready") with the live form and without (medians),
#     and their ratio;
#   - the conversion's wall time with the live form while a viewer watches from the middle of
#     the film for its first minute (a seek runner working all that minute), one run;
#   - stalls while the live form plays from the first frame to the end of the video (one run,
#     watched to the end);
#   - whether the prepared copy has the same streams, frame counts and duration with and
#     without the live form.
# With the load (`uptime`) and the machine's core count: it is shared, so the figures move with
# what else runs.
#
#   bench/live.sh         (on Debian 12, from the repository's top folder or anywhere)
#
# Environment:
#   OVENNA_BENCH_DIR      work folder; the generated clip is kept there (default /tmp/ovenna-bench-live)
#   OVENNA_BENCH_BUILD    Release build folder, relative to the repository or absolute (default build-bench)
#   OVENNA_BENCH_BIN      a service binary to use as it is instead of building one
#   OVENNA_BENCH_RUNS     timed runs of each figure; the median is printed (default 3)
#   OVENNA_BENCH_SECONDS  length of the clip, which is also the stall run (default 300: five minutes)
#   OVENNA_BENCH_CPUS     the cores the service runs on, as taskset takes them (default: the first
#                         two this script may use)
#   OVENNA_BENCH_COMPARE  0 leaves out the conversions with and without the live form (default 1)
#   OVENNA_BENCH_WATCH    0 leaves out the stall run, watched to the end (default 1)
#
# Everything it starts runs as its own child and is ended by pid on exit; only the clip stays.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${OVENNA_BENCH_DIR:-/tmp/ovenna-bench-live}
RUNS=${OVENNA_BENCH_RUNS:-3}
SECONDS_LONG=${OVENNA_BENCH_SECONDS:-300}
COMPARE=${OVENNA_BENCH_COMPARE:-1}
WATCH=${OVENNA_BENCH_WATCH:-1}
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
# The clip, made once and kept: 1920x1080 at 24 fps, HEVC 4:2:0, with two AC3 5.1 languages
# (English 440 Hz, Japanese 880 Hz); both streams convert.
CLIP="$WORK/hevc1080-2lang-${SECONDS_LONG}s.mkv"
if [[ ! -f $CLIP ]]; then
  log "making $CLIP (once; slow)"
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=1920x1080:rate=24:duration=$SECONDS_LONG" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=$SECONDS_LONG" \
    -f lavfi -i "sine=frequency=880:sample_rate=48000:duration=$SECONDS_LONG" \
    -map 0:v -map 1:a -map 2:a -c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p \
    -c:a ac3 -ac 6 -metadata:s:a:0 language=eng -metadata:s:a:1 language=jpn "$CLIP.partial.mkv"
  mv "$CLIP.partial.mkv" "$CLIP"
fi
# The flash-and-beep clip of the same form: black 1080p HEVC at 25 fps, and two AC3 5.1 tracks
# that beep (1000 Hz, 0.2 s) when a white frame shows, 2 s after the start of every segment.
SYNC_CLIP="$WORK/flashbeep1080-${SECONDS_LONG}s.mkv"
if [[ ! -f $SYNC_CLIP ]]; then
  log "making $SYNC_CLIP (once; slow)"
  beep="if(between(mod(t,4),2,2.2),0.8*sin(2*PI*1000*t),0)"
  ffmpeg -v error -y -f lavfi -i "color=c=black:s=1920x1080:r=25:d=$SECONDS_LONG,drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='eq(mod(n,100),50)'" \
    -f lavfi -i "aevalsrc='$beep|$beep|$beep|$beep|$beep|$beep':s=48000:c=5.1:d=$SECONDS_LONG" \
    -f lavfi -i "aevalsrc='$beep|$beep|$beep|$beep|$beep|$beep':s=48000:c=5.1:d=$SECONDS_LONG" \
    -map 0:v -map 1:a -map 2:a -c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p \
    -c:a ac3 -metadata:s:a:0 language=eng -metadata:s:a:1 language=jpn "$SYNC_CLIP.partial.mkv"
  mv "$SYNC_CLIP.partial.mkv" "$SYNC_CLIP"
fi
mapfile -t cpus < <(usable_cpus)
SERVICE_CPUS=${OVENNA_BENCH_CPUS:-$(cpu_list "${cpus[@]:0:2}")}
SEEK_AT=$((SECONDS_LONG * 4 / 5))

RUN=$(mktemp -d "$WORK/run.XXXXXX")
LIBRARY="$RUN/library"
mkdir -p "$LIBRARY" "$RUN/config/Ovenna" "$RUN/cache" "$RUN/home"
printf '{"libraryRoot": "%s", "pairToken": "x"}\n' "$LIBRARY" >"$RUN/config/Ovenna/local-config.json"
# Every preparation is of a file of its own name (a hard link to the clip), since a finished
# preparation is found again and not repeated.
for run in $(seq 1 "$RUNS"); do
  for kind in plain live page watch seeking; do ln "$CLIP" "$LIBRARY/$kind $run.mkv"; done
  ln "$SYNC_CLIP" "$LIBRARY/sync $run.mkv"
done

field() {  # field <json> <name>: one figure of bench-live.mjs's line ("null" when it did not happen)
  python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2" | sed 's/^None$/null/'
}
median_or_null() {  # the median of the figures that are not "null", or "null"
  local kept=() v
  for v in "$@"; do [[ $v == null ]] || kept+=("$v"); done
  if ((${#kept[@]})); then median "${kept[@]}"; else echo null; fi
}
seconds() {  # seconds <figure>...: each to the millisecond ("null" stays)
  local v out=()
  for v in "$@"; do
    if [[ $v == null ]]; then out+=(null); else out+=("$(printf '%.3f' "$v")"); fi
  done
  echo "${out[*]}"
}

log "load before the runs: $(uptime); $(nproc --all) cores, the service on $SERVICE_CPUS"
loads=()
first=() length=() seek=() switch=()
for run in $(seq 1 "$RUNS"); do
  # A fresh service each time, so no conversion of an earlier run holds an FFmpeg turn.
  start_service OVENNA_WEB_ROOT="$REPO/web"
  log "run $run of $RUNS: press Prepare in Chromium, seek to ${SEEK_AT} s, switch the language"
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  result=$(cd "$REPO/e2e" && node bench-live.mjs "http://127.0.0.1:$PORT/" "page $run" 0 "$SEEK_AT" 440 880) ||
    die "the browser run failed"
  log "$result"
  first+=("$(field "$result" firstFrame)")
  length+=("$(field "$result" lengthAtFirstFrame)")
  seek+=("$(field "$result" seek)")
  switch+=("$(field "$result" languageSwitch)")
  stop "$SERVICE_PID"
done
syncs=()
for run in $(seq 1 "$RUNS"); do
  start_service OVENNA_WEB_ROOT="$REPO/web"
  log "run $run of $RUNS: the flash-and-beep clip, seek to ${SEEK_AT} s, sound against picture at the next flash"
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  result=$(cd "$REPO/e2e" && node bench-live.mjs "http://127.0.0.1:$PORT/" "sync $run" 0 "$SEEK_AT" 0 0 sync) ||
    die "the browser run failed"
  log "$result"
  syncs+=("$(field "$result" soundAfterPictureMs)")
  stop "$SERVICE_PID"
done

f=$(median "${first[@]}")
printf '\nclip: %s s of 1920x1080 HEVC at 24 fps with two AC3 5.1 languages; %s runs; service on cores %s of %s;\n' \
  "$SECONDS_LONG" "$RUNS" "$SERVICE_CPUS" "$(nproc --all)"
printf 'load (1 min) at each run: %s; now: %s (a shared machine: other work runs beside this)\n' "${loads[*]}" "$(uptime)"
printf '%-52s %10.3fs   (target <= 3 s)\n' "press Prepare -> first frame in Chromium (median)" "$f"
printf '%-52s %10.3fs   (the film: %s s)\n' "the seek bar's length at the first frame (median)" "$(median "${length[@]}")" "$SECONDS_LONG"
printf '%-52s %10ss   (target <= 3 s; runs: %s)\n' "seek to ${SEEK_AT} s, past the conversion -> playing" \
  "$(seconds "$(median_or_null "${seek[@]}")")" "$(seconds "${seek[@]}")"
printf '%-52s %10ss   (target <= 1 s; runs: %s)\n' "second language's sound during the conversion" \
  "$(seconds "$(median_or_null "${switch[@]}")")" "$(seconds "${switch[@]}")"
sync_ms=()
for v in "${syncs[@]}"; do if [[ $v == null ]]; then sync_ms+=(null); else sync_ms+=("$(printf '%.1f' "$v")"); fi; done
m=$(median_or_null "${syncs[@]}")
[[ $m == null ]] || m=$(printf '%.1f' "$m")
printf '%-52s %9sms   (target within +-40 ms; runs: %s)\n' "sound after picture at the seek point (median)" "$m" "${sync_ms[*]}"
((COMPARE)) || exit 0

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

plain=() live=()
for run in $(seq 1 "$RUNS"); do
  log "run $run of $RUNS: without the live form"
  plain+=("$(prepare "plain $run.mkv" 0)")
  log "run $run of $RUNS: with the live form"
  live+=("$(prepare "live $run.mkv" 1)")
done
log "with the live form, and a viewer watching from the middle for the conversion's first minute"
seeking=$(python3 - "$PORT" "seeking 1.mkv" "$((SECONDS_LONG / 2))" <<'PY'
import http.client, json, re, sys, time, urllib.parse
port, item, middle = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
query = {"id": item, "voiceSyncMs": "0"}
path = "/library/mkv/prepare?" + urllib.parse.urlencode(query)
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
def ask(method, target):
    conn.request(method, target)
    reply = conn.getresponse()
    return reply.status, reply.read()
def record(method, target):
    status, body = ask(method, target)
    if status != 200:
        sys.exit(f"{method} {target}: {status} {body!r}")
    return json.loads(body)["preparation"]
start = time.perf_counter()
r = record("POST", "/library/mkv/prepare?" + urllib.parse.urlencode({**query, "live": "1"}))
while r["status"] == "preparing" and not r.get("liveUrl"):
    time.sleep(0.05)
    r = record("GET", path)
# The picture's playlist (the multivariant one names it), then its segments from the middle,
# one after the other as a player fetches them: each is made by the seek runner.
status, text = ask("GET", r["liveUrl"])
base = "/library/mkv/"
if b"#EXT-X-STREAM-INF" in text:
    status, text = ask("GET", base + [l for l in text.decode().splitlines() if l and not l.startswith("#")][-1])
segments = [l for l in text.decode().splitlines() if l and not l.startswith("#")]
index, fetched, busy = int(middle // 4), 0, 0
while time.perf_counter() - start < 60 and index < len(segments):
    status, _ = ask("GET", base + segments[index])
    if status == 200:
        index, fetched = index + 1, fetched + 1
    else:
        busy += 1
while r["status"] == "preparing":
    time.sleep(0.05)
    r = record("GET", path)
end = time.perf_counter()
if r["status"] != "ready":
    sys.exit(f"{item} ended {r['status']}: {r.get('message')}")
print(f"{end - start:.6f} {fetched} {busy}")
PY
) || die "the conversion with a seek runner failed"
log "$seeking"
if ((WATCH)); then
  log "watching the live form to the end"
  watched=$(cd "$REPO/e2e" && node bench-live.mjs "http://127.0.0.1:$PORT/" "watch 1" "$SECONDS_LONG") ||
    die "the browser run failed"
  log "$watched"
fi

same=no
if [[ "$(streams "$LIBRARY/plain 1.ovenna.mp4")" == "$(streams "$LIBRARY/live 1.ovenna.mp4")" ]]; then same=yes; fi

p=$(median "${plain[@]}")
l=$(median "${live[@]}")
printf '%-52s %10.3fs\n' "conversion without the live form (median)" "$p"
printf '%-52s %10.3fs\n' "conversion with the live form (median)" "$l"
awk -v p="$p" -v l="$l" 'BEGIN { printf "%-52s %10.3fx   (target <= 1.05x)\n", "with / without", l / p }'
read -r s fetched busy <<<"$seeking"
awk -v s="$s" -v l="$l" -v f="$fetched" -v b="$busy" 'BEGIN { printf "%-52s %10.3fs   (%.3fx the live median; a seek runner made %d segments in its first minute, %d replies 503)\n",
  "conversion with a seek runner working for a minute", s, s / l, f, b }'
if ((WATCH)); then
python3 - "$watched" "$p" "$SECONDS_LONG" <<'PY'
import json, sys
r, convert, length = json.loads(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"{'stalls while the live form played to the end':<52} {r['stalls']:>10d}    (target: none; {r['stalledSeconds']:.2f} s stalled,"
      f" {r['watched']:.1f} s watched, conversion at {length / convert:.2f}x real time)")
PY
fi
printf '%-52s %10s\n' "prepared copy: same streams and duration as without" "$same"
if cmp -s "$LIBRARY/live 1.ovenna.mp4" "$LIBRARY/seeking 1.ovenna.mp4"; then
  printf '%-52s %10s\n' "copy made while a viewer sought: byte-identical" yes
else
  printf '%-52s %10s\n' "copy made while a viewer sought: byte-identical" NO
fi
if [[ $same != yes ]]; then
  diff <(streams "$LIBRARY/plain 1.ovenna.mp4") <(streams "$LIBRARY/live 1.ovenna.mp4") >&2 || true
fi
printf 'load now: %s\n' "$(uptime)"
