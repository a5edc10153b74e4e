#!/usr/bin/env bash
# MKV preparation benchmark: the same preparation through the service (POST, then polls until
# "ready") and as the bare FFmpeg command line the service runs, in the same run, for a remux
# (H.264 and AAC copied) and a conversion (MPEG-4 Part 2 and AC3 converted) of a 60 s 720p clip.
# Prints both wall times, the service's overhead, and the time of one status poll while a job
# runs; the stream query and the flush of the copy, each alone, whose sum is the least overhead
# there can be; then the time of one Voice Sync status poll (/library/video/sync) of a video
# that must be prepared, beside one MKV status poll of the same video.
#
# The client polls as the page does, every 400 ms, and every 5 ms once the prepared copy's file
# has appeared, so the end is seen within 5 ms without a client that polls 200 times a second
# taking CPU time from FFmpeg (the bare command has no such neighbour). Each timed run starts
# with nothing left to write back (`sync`, untimed), so the flush of the service's copy before
# its rename writes that copy only, not what the bare run left behind.
#
#   bench/prepare.sh         (on Debian 12, from the repository's top folder or anywhere)
#
# Environment:
#   OVENNA_BENCH_DIR    work folder; the generated clips are kept there (default /tmp/ovenna-bench-prepare)
#   OVENNA_BENCH_BUILD  Release build folder, relative to the repository or absolute (default build-bench)
#   OVENNA_BENCH_BIN    a service binary to use as it is instead of building one
#   OVENNA_BENCH_RUNS   timed runs of each figure; the median is printed (default 3)
#
# Everything it starts runs as its own child and is ended by pid on exit; only the clips stay.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${OVENNA_BENCH_DIR:-/tmp/ovenna-bench-prepare}
RUNS=${OVENNA_BENCH_RUNS:-3}
BUILD_NAME=${OVENNA_BENCH_BUILD:-build-bench}
BUILD_DIR=$(cd "$REPO" && realpath -m "$BUILD_NAME")
BIN=${OVENNA_BENCH_BIN:-$BUILD_DIR/ovenna-local-streamer}

source "$REPO/bench/common.sh"

require cmake ninja curl python3 ffmpeg ffprobe
mkdir -p "$WORK"
service_binary

# ---------------------------------------------------------------------------------------------
# The clips, made once and kept: 60 s of 1280x720 at 25 fps with a tone.
make_clip() {  # make_clip <name> <video and audio codec arguments...>
  local name=$1
  shift
  [[ -f $WORK/$name ]] && return 0
  log "making $WORK/$name (once)"
  ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25:duration=60 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 -ac 2 "$@" "$WORK/$name.partial.mkv"
  mv "$WORK/$name.partial.mkv" "$WORK/$name"
}
make_clip remux.mkv -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 128k
make_clip convert.mkv -c:v mpeg4 -q:v 5 -c:a ac3 -b:a 192k

RUN=$(mktemp -d "$WORK/run.XXXXXX")
LIBRARY="$RUN/library"
BARE="$RUN/bare"
mkdir -p "$LIBRARY" "$BARE" "$RUN/config/Ovenna" "$RUN/cache" "$RUN/home"
printf '{"libraryRoot": "%s", "pairToken": "x"}\n' "$LIBRARY" >"$RUN/config/Ovenna/local-config.json"
# Every service run prepares a file of its own name (a hard link to the clip), since a finished
# preparation is found again and not repeated.
for case in remux convert; do
  for run in $(seq 1 "$RUNS"); do ln "$WORK/$case.mkv" "$LIBRARY/$case-$run.mkv"; done
done
# Never prepared: its Voice Sync status polls keep asking whether it must be prepared.
ln "$WORK/convert.mkv" "$LIBRARY/polled.mkv"

start_service

elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f\n", b - a }'; }

# The command line the service runs for a plan (see src/mediatools/command_lines.cpp).
bare_ffmpeg() {  # bare_ffmpeg <case> <output>
  local codecs=(-c:v copy -c:a copy)
  [[ $1 == convert ]] && codecs=(-c:v libx264 -preset veryfast -crf 22 -pix_fmt yuv420p -c:a aac -b:a 192k -ac 2)
  ffmpeg -y -i "$WORK/$1.mkv" -map 0:v:0 -map '0:a:0?' "${codecs[@]}" -movflags +faststart \
    -progress pipe:1 -nostats "$2" >/dev/null 2>&1
}

# POSTs, then polls on one kept-alive connection until the record reads "ready": every 400 ms,
# and every 5 ms once the prepared copy's file exists. Prints the wall time and, on a second
# line, the median time of one poll while "preparing".
through_service() {  # through_service <id>
  python3 - "$PORT" "$1" "$LIBRARY/${1%.mkv}.ovenna.mp4" <<'PY'
import http.client, json, os, statistics, sys, time, urllib.parse
port, item, copy = int(sys.argv[1]), sys.argv[2], sys.argv[3]
path = "/library/mkv/prepare?" + urllib.parse.urlencode({"id": item, "voiceSyncMs": "0"})
conn = http.client.HTTPConnection("127.0.0.1", port)
def ask(method):
    conn.request(method, path)
    reply = conn.getresponse()
    body = reply.read()
    if reply.status != 200:
        sys.exit(f"{method} {path}: {reply.status} {body!r}")
    return json.loads(body)["preparation"]["status"]
start = time.perf_counter()
status = ask("POST")
polls = []
due = start + 0.4
while status == "preparing":
    time.sleep(0.005)
    if time.perf_counter() < due and not os.path.exists(copy):
        continue
    before = time.perf_counter()
    status = ask("GET")
    if status == "preparing":
        polls.append(time.perf_counter() - before)
    due = before + 0.4
end = time.perf_counter()
if status != "ready":
    sys.exit(f"{item} ended {status}")
print(f"{end - start:.6f}")
print(f"{statistics.median(polls) * 1000 if polls else float('nan'):.3f}")
PY
}

# The two steps of a preparation that must come before and after FFmpeg, each alone: the
# stream query that decides what FFmpeg is told to do, and the flush of the copy before it is
# renamed into place. Their sum is the least overhead any service that keeps both can have.
stream_query() {  # stream_query <case>: seconds
  local start=$EPOCHREALTIME
  ffprobe -v error -show_entries stream=codec_type,codec_name,pix_fmt,channels -of json \
    "$WORK/$1.mkv" >/dev/null 2>&1 || die "the stream query failed on $1"
  elapsed "$start" "$EPOCHREALTIME"
}
flush_time() {  # flush_time <file>: seconds to write back what is unwritten of it
  python3 - "$1" <<'PY'
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY)
start = time.perf_counter()
os.fsync(fd)
print(f"{time.perf_counter() - start:.6f}")
PY
}

printf '\n%-10s %12s %12s %10s %10s %14s %s\n' case "bare ffmpeg" "service" overhead "" "poll (median)" "target"
declare -A FLOOR
for case in remux convert; do
  bare=() served=() polled=() queried=() flushed=()
  for run in $(seq 1 "$RUNS"); do
    rm -f "$BARE/out.part.mp4"
    sync
    start=$EPOCHREALTIME
    bare_ffmpeg "$case" "$BARE/out.part.mp4" || die "bare FFmpeg failed on $case"
    bare+=("$(elapsed "$start" "$EPOCHREALTIME")")
    flushed+=("$(flush_time "$BARE/out.part.mp4")")
    # The service flushes its copy before the rename, and on ext4 that flush also writes back
    # whatever the bare run left unwritten: each timed run starts with nothing left to write.
    sync
    queried+=("$(stream_query "$case")")
    mapfile -t figures < <(through_service "$case-$run.mkv")
    ((${#figures[@]} == 2)) || die "the service run of $case failed"
    served+=("${figures[0]}")
    polled+=("${figures[1]}")
  done
  b=$(median "${bare[@]}")
  s=$(median "${served[@]}")
  p=$(median "${polled[@]}")
  awk -v c="$case" -v b="$b" -v s="$s" -v p="$p" \
    'BEGIN { printf "%-10s %11.3fs %11.3fs %+9.3fs %9.2f%% %12.3fms %s\n", c, b, s, s - b, (s / b - 1) * 100, p,
             (s <= b * 1.02 + 0.25) ? "PASS" : "MISS" }'
  FLOOR[$case]="$(median "${queried[@]}") $(median "${flushed[@]}") $b"
done

printf '\n%-10s %14s %14s %12s %16s\n' case "stream query" "flush of copy" "their sum" "overhead allowed"
for case in remux convert; do
  read -r q f b <<<"${FLOOR[$case]}"
  awk -v c="$case" -v q="$q" -v f="$f" -v b="$b" \
    'BEGIN { printf "%-10s %13.3fs %13.3fs %11.3fs %15.3fs\n", c, q, f, q + f, b * 0.02 + 0.25 }'
done

# The median time of one GET of `path`, asked 200 times on one kept-alive connection, in ms.
poll_time() {  # poll_time <path>
  python3 - "$PORT" "$1" <<'PY'
import http.client, statistics, sys, time
port, path = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPConnection("127.0.0.1", port)
times = []
for i in range(201):
    before = time.perf_counter()
    conn.request("GET", path)
    reply = conn.getresponse()
    reply.read()
    if reply.status != 200:
        sys.exit(f"GET {path}: {reply.status}")
    if i:  # the first one may run FFprobe
        times.append(time.perf_counter() - before)
print(f"{statistics.median(times) * 1000:.3f}")
PY
}
sync_poll=$(poll_time "/library/video/sync?id=polled.mkv&voiceSyncMs=0") || die "the Voice Sync poll failed"
mkv_poll=$(poll_time "/library/mkv/prepare?id=polled.mkv&voiceSyncMs=0") || die "the MKV status poll failed"
printf '\n%-44s %10s %10s\n' "status poll of a video to prepare (median)" "ms" ""
printf '%-44s %10s\n' "  /library/video/sync" "$sync_poll" "  /library/mkv/prepare" "$mkv_poll"

printf '\ntargets: overhead <= 2%% of bare FFmpeg + 0.25 s; one status poll (either) < 1 ms\n'
printf 'load average: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
