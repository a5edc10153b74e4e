#!/usr/bin/env bash
# Suggested Voice Sync benchmark: the wall time of /library/video/sync-suggestion, from the first
# request to the answer, on a 2-hour film whose second track (and a file beside it) share its
# music-and-effects bed at known offsets, with the service on two cores. Prints each suggestion
# with its measured offset against the true one.
#
#   bench/sync.sh         (on Debian 12, from the repository's top folder or anywhere)
#
# Environment:
#   OVENNA_BENCH_DIR    work folder; the generated film is kept there (default /tmp/ovenna-bench-sync)
#   OVENNA_BENCH_BUILD  Release build folder, relative to the repository or absolute (default build-bench)
#   OVENNA_BENCH_BIN    a service binary to use as it is instead of building one
#   OVENNA_BENCH_SECONDS  the film's length (default 7200)
#
# Everything it starts runs as its own child and is ended by pid on exit; only the film stays.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${OVENNA_BENCH_DIR:-/tmp/ovenna-bench-sync}
SECONDS_LONG=${OVENNA_BENCH_SECONDS:-7200}
BUILD_NAME=${OVENNA_BENCH_BUILD:-build-bench}
BUILD_DIR=$(cd "$REPO" && realpath -m "$BUILD_NAME")
BIN=${OVENNA_BENCH_BIN:-$BUILD_DIR/ovenna-local-streamer}

source "$REPO/bench/common.sh"

require cmake ninja python3 ffmpeg
mkdir -p "$WORK"
service_binary

# The bed: pink noise switched on and off at times no period repeats, and a gliding tone; each
# track adds a voice of its own (a tone in bursts). `bed <start> <voice Hz>`: the bed from
# <start> seconds on (a later start: the track sounds earlier).
bed() {
  printf '%s' "anoisesrc=d=$((SECONDS_LONG + 5)):c=pink:seed=7:a=0.4:r=24000,volume=eval=frame:volume='gt(sin(2*PI*t*0.37)*sin(2*PI*t*1.13+1)*sin(2*PI*t*2.9+2),0.1)'[n];"
  printf '%s' "aevalsrc='0.2*sin(2*PI*(300+150*sin(0.7*t))*t)':d=$((SECONDS_LONG + 5)):s=24000[t];"
  printf '%s' "sine=f=$2:d=$((SECONDS_LONG + 5)):r=24000,volume=eval=frame:volume='0.3*gt(sin(2*PI*t*$2/500),0.3)'[v];"
  printf '%s' "[n][t][v]amix=inputs=3:normalize=0,atrim=start=$1:duration=$SECONDS_LONG,asetpts=PTS-STARTPTS,asetnsamples=n=1536:p=0"
}
FILM="$WORK/Film-$SECONDS_LONG"
if [[ ! -f $FILM.mkv ]]; then
  log "making a film of $SECONDS_LONG s (once)"
  # Track 0 from 2 s into the bed; track 1 350 ms later; the file beside it 1900 ms earlier.
  ffmpeg -v error -y -f lavfi -i "color=c=gray:size=32x32:rate=1:duration=$SECONDS_LONG" \
    -filter_complex "$(bed 2 660)[a0];$(bed 1.65 330)[a1]" -map 0:v -map '[a0]' -map '[a1]' \
    -c:v libx264 -preset ultrafast -c:a ac3 -b:a 96k "$FILM.partial.mkv"
  ffmpeg -v error -y -filter_complex "$(bed 3.9 440)" -c:a ac3 -b:a 96k "$FILM.de.partial.ac3"
  mv "$FILM.de.partial.ac3" "$FILM.de.ac3"
  mv "$FILM.partial.mkv" "$FILM.mkv"
fi

RUN=$(mktemp -d "$WORK/run.XXXXXX")
mkdir -p "$RUN/library" "$RUN/config/Ovenna" "$RUN/cache" "$RUN/home"
ln "$FILM.mkv" "$RUN/library/Film.mkv"
ln "$FILM.de.ac3" "$RUN/library/Film.de.ac3"
printf '{"libraryRoot": "%s", "pairToken": "x"}\n' "$RUN/library" >"$RUN/config/Ovenna/local-config.json"
mapfile -t cpus < <(usable_cpus)
SERVICE_CPUS=$(cpu_list "${cpus[@]:0:2}") start_service

python3 - "$PORT" <<'PY'
import http.client, json, sys, time
port = int(sys.argv[1])
conn = http.client.HTTPConnection("127.0.0.1", port)
for audio, true_ms in ((1, -350), (2, 1900)):
    path = f"/library/video/sync-suggestion?id=Film.mkv&audio={audio}"
    start = time.perf_counter()
    while True:
        conn.request("GET", path)
        reply = conn.getresponse()
        answer = json.loads(reply.read())
        if answer.get("status") != "preparing":
            break
        time.sleep(0.02)
    wall = time.perf_counter() - start
    print(f"track {audio}: {wall:.2f} s wall, true voiceSyncMs {true_ms:+d}, answer {json.dumps(answer)}")
PY
