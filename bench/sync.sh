#!/usr/bin/env bash
# Suggested Voice Sync benchmark: the wall time of /library/video/sync-suggestion, from the first
# request to the answer, on a 2-hour film whose second track (and a file beside it) share its
# music-and-effects bed at known offsets, with the service on two cores. Prints each suggestion
# with its measured offset against the true one.
#
# Then subtitles fitted to speech: a spoken film (espeak-ng sentences over the bed, at known
# times) with SubRip files beside it shifted by -30 to +30 s and scaled by 25/23.976 and back;
# prints each /library/subtitles/sync-suggestion against the truth and its wall time, and the
# time of a /library/subtitles reply with and without a saved timing.
#
#   bench/sync.sh         (on Debian 12, from the repository's top folder or anywhere)
#
# Environment:
#   OVENNA_BENCH_DIR    work folder; the generated film is kept there (default /tmp/ovenna-bench-sync)
#   OVENNA_BENCH_BUILD  Release build folder, relative to the repository or absolute (default build-bench)
#   OVENNA_BENCH_BIN    a service binary to use as it is instead of building one
#   OVENNA_BENCH_SECONDS  the film's length (default 7200)
#   OVENNA_BENCH_SPOKEN_SECONDS  the spoken film's length (default 7200)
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

require cmake ninja python3 ffmpeg espeak-ng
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

# The spoken film: a dozen espeak-ng sentences, said again and again with pauses of 0.7 to 2.2 s,
# laid into one speech track by Python; where each is heard goes to Spoken-N.cues.
SPOKEN_LONG=${OVENNA_BENCH_SPOKEN_SECONDS:-7200}
SPOKEN="$WORK/Spoken-$SPOKEN_LONG"
if [[ ! -f $SPOKEN.mkv ]]; then
  log "making a spoken film of $SPOKEN_LONG s (once)"
  lines=("The train leaves at nine." "We have to hurry, or we will miss it." "Where did you put the tickets?"
    "They were on the kitchen table this morning." "Look in your coat." "The left pocket, I think, next to the keys."
    "Found them. Let us go." "Did you lock the door?" "Of course I did, I always do."
    "Then why is the light still on upstairs?" "Never mind the light." "Run, the doors are closing!")
  for i in "${!lines[@]}"; do espeak-ng -v en -s 160 -w "$WORK/line$i.wav" "${lines[$i]}"; done
  python3 - "$WORK" "$SPOKEN_LONG" "$SPOKEN" <<'PY'
import math, struct, sys, wave
work, length, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
lines = []
for i in range(12):
    with wave.open(f"{work}/line{i}.wav") as w:
        rate, data = w.getframerate(), w.readframes(w.getnframes())
    samples = struct.unpack(f"<{len(data)//2}h", data)
    loud = [n for n, v in enumerate(samples) if abs(v) > 1000]
    lines.append((data, loud[0] / rate, loud[-1] / rate, len(samples) / rate))
speech = bytearray(int(length * rate) * 2)
cues, at, i = [], 1.5, 0
while True:
    data, first, last, seconds = lines[i % 12]
    start = round(at * rate)
    if (start + len(data) // 2) / rate > length - 3: break
    speech[start * 2:start * 2 + len(data)] = data
    cues.append((start / rate + first, start / rate + last))
    at = start / rate + seconds + 0.7 + 1.5 * ((i * 0.618) % 1)
    i += 1
with wave.open(out + ".speech.wav", "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate); w.writeframes(bytes(speech))
with open(out + ".cues", "w") as f:
    for a, b in cues: f.write(f"{a:.4f} {b:.4f}\n")
PY
  ffmpeg -v error -y -f lavfi -i "color=c=gray:size=32x32:rate=1:duration=$SPOKEN_LONG" -i "$SPOKEN.speech.wav" \
    -filter_complex "$(SECONDS_LONG=$SPOKEN_LONG bed 2 660),volume=0.6[b];[1:a]aresample=24000,volume=0.8[s];[b][s]amix=inputs=2:normalize=0:duration=first[a]" \
    -map 0:v -map '[a]' -c:v libx264 -preset ultrafast -c:a ac3 -b:a 96k "$SPOKEN.partial.mkv"
  rm -f "$SPOKEN.speech.wav"
  mv "$SPOKEN.partial.mkv" "$SPOKEN.mkv"
fi

RUN=$(mktemp -d "$WORK/run.XXXXXX")
mkdir -p "$RUN/library" "$RUN/config/Ovenna" "$RUN/cache" "$RUN/home"
ln "$FILM.mkv" "$RUN/library/Film.mkv"
ln "$FILM.de.ac3" "$RUN/library/Film.de.ac3"
ln "$SPOKEN.mkv" "$RUN/library/Spoken.mkv"
# The subtitle files, in the order the service numbers them: "shift ms:made at rate:rate to find".
CASES=(-30000:1:1 -12000:1:1 -2300:1:1 0:1:1 850:1:1 7000:1:1 30000:1:1 0:0.95904:1.04271 1200:1.04271:0.95904)
python3 - "$SPOKEN.cues" "$RUN/library" "${CASES[@]}" <<'PY'
import sys
cues = [tuple(map(float, line.split())) for line in open(sys.argv[1])]
def stamp(s):
    ms = max(0, round(s * 1000))
    return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"
for n, case in enumerate(sys.argv[3:]):
    shift, rate, _ = map(float, case.split(":"))
    with open(f"{sys.argv[2]}/Spoken.c{n}.srt", "w") as f:
        k = 0
        for a, b in cues:
            start, end = a * rate + shift / 1000, b * rate + shift / 1000
            if end <= 0: continue
            k += 1
            f.write(f"{k}\n{stamp(start)} --> {stamp(end)}\nLine {k}\n\n")
PY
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

python3 - "$PORT" "${CASES[@]}" <<'PY'
import http.client, json, statistics, sys, time
port, cases = int(sys.argv[1]), sys.argv[2:]
conn = http.client.HTTPConnection("127.0.0.1", port)
def get(path, method="GET", body=None):
    conn.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
    reply = conn.getresponse()
    return reply.status, reply.read()
worst = 0
for n, case in enumerate(cases):
    shift, made, want = map(float, case.split(":"))
    path = f"/library/subtitles/sync-suggestion?id=Spoken.mkv&track={n}"
    start = time.perf_counter()
    while True:
        status, body = get(path)
        answer = json.loads(body) if status == 200 else {"status": "refused", "message": body.decode()}
        if answer.get("status") != "preparing": break
        time.sleep(0.02)
    wall = time.perf_counter() - start
    true_ms = -shift * want
    error = answer.get("offsetMs", float("nan")) - true_ms
    rate_ok = abs(answer.get("rate", 0) - want) < 1e-3
    worst = max(worst, abs(error)) if answer.get("found") else float("inf")
    print(f"subtitles shifted {shift:+.0f} ms at rate {made:.5f}: {wall:.2f} s wall, true offset {true_ms:+.0f} ms "
          f"at rate {want:.5f}, error {error:+.0f} ms, rate {'right' if rate_ok else 'WRONG'}, answer {json.dumps(answer)}")
print(f"worst subtitle error: {worst:.0f} ms")
def reply_times(path, count=300):
    get(path)
    times = []
    for _ in range(count):
        start = time.perf_counter(); get(path); times.append((time.perf_counter() - start) * 1e6)
    return statistics.median(times)
plain = reply_times("/library/subtitles?id=Spoken.mkv&track=3")
get("/library/subtitles/timing", "POST", json.dumps({"id": "Spoken.mkv", "track": 3, "offsetMs": -2300}))
timed = reply_times("/library/subtitles?id=Spoken.mkv&track=3")
print(f"/library/subtitles reply: {plain:.0f} us without a saved timing, {timed:.0f} us with one (median of 300)")
PY
