#!/usr/bin/env bash
# Which source files a Voice Sync request ("/library/video/sync") runs through: builds the
# service with every function's entry and exit recorded (-finstrument-functions, build-trace/),
# sends it the request in its main forms (the original, not started, started for a video and
# for an MKV, ready, refused), and counts the files of the functions that ran inside
# voicesync::videoSyncHandler on its thread (bench/request_files/count.py).
#
#   bench/request_files.sh      (from anywhere; Debian 12 with the build packages)
#
# Everything it starts runs as its own child and is ended by pid on exit.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HERE=$REPO/bench/request_files
BUILD=$REPO/build-trace
source "$REPO/bench/common.sh"
require cmake ninja python3 ffmpeg gcc addr2line nm

mkdir -p "$BUILD"
gcc -c -O1 "$HERE/trace.c" -o "$BUILD/trace.o"
cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOVENNA_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-finstrument-functions -finstrument-functions-exclude-file-list=/usr/" \
  -DCMAKE_EXE_LINKER_FLAGS="$BUILD/trace.o" >/dev/null 2>&1
cmake --build "$BUILD" -j 4 --target ovenna-local-streamer >/dev/null

RUN=$(mktemp -d)
mkdir -p "$RUN/library" "$RUN/config/Ovenna" "$RUN/cache" "$RUN/home"
ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=1 -f lavfi -i sine=d=1 \
  -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$RUN/library/Plain.mp4"
cp "$RUN/library/Plain.mp4" "$RUN/library/Ready.mp4"
ffmpeg -v error -i "$RUN/library/Plain.mp4" -c copy "$RUN/library/Film.mkv"
printf '{"libraryRoot": "%s", "pairToken": "x"}\n' "$RUN/library" >"$RUN/config/Ovenna/local-config.json"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
env -i PATH="$PATH" HOME="$RUN/home" OVENNA_NO_BROWSER=1 OVENNA_HELPER_ADDR="127.0.0.1:$PORT" \
  OVENNA_CONFIG_ROOT="$RUN/config" OVENNA_HELPER_CACHE_ROOT="$RUN/cache" OVENNA_WEB_ROOT="$RUN" \
  TRACE_FILE="$RUN/trace.txt" "$BUILD/ovenna-local-streamer" >"$RUN/service.txt" 2>&1 &
STARTED+=($!)

python3 - "$PORT" <<'PY'
import http.client, json, sys, time
port = int(sys.argv[1])
def ask(method, path):
    for attempt in range(100):
        try:
            connection = http.client.HTTPConnection("127.0.0.1", port)
            connection.request(method, path, headers={"Origin": f"http://127.0.0.1:{port}"})
            reply = connection.getresponse()
            return reply.status, reply.read()
        except OSError:
            time.sleep(0.1)
    sys.exit("the service did not answer")
while ask("GET", "/library/list")[1].count(b'"id"') < 3:
    time.sleep(0.1)
def sync(method, query):
    status, body = ask(method, "/library/video/sync?" + query)
    record = json.loads(body).get("preparation", {}) if body.startswith(b"{") else {}
    print(f"{method} {query}: {status} {record.get('status', body.decode().strip())}")
    return record.get("status")
sync("GET", "id=Plain.mp4&voiceSyncMs=0")      # the original file: no record
sync("GET", "id=Plain.mp4&voiceSyncMs=-50")    # not started
sync("POST", "id=Ready.mp4&voiceSyncMs=-50")   # the local-video job
sync("POST", "id=Film.mkv&voiceSyncMs=100")    # the MKV preparation
while sync("GET", "id=Ready.mp4&voiceSyncMs=-50") == "preparing":
    time.sleep(0.1)
sync("GET", "id=Ready.mp4&voiceSyncMs=-50&audio=3")  # refused
PY
python3 "$HERE/count.py" "$BUILD/ovenna-local-streamer" "$RUN/trace.txt" voicesync::videoSyncHandler
