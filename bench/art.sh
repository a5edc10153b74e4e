#!/usr/bin/env bash
# Track picture benchmark: "/library/art" beside vipsthumbnail and nginx.
#   - cold: the first request for each of OVENNA_BENCH_COVERS albums' covers (a 1400x1400 JPEG
#     beside each album, scaled to 300), one after another over curl, against vipsthumbnail
#     making the same 300-pixel thumbnails of the same pictures one after another;
#   - warm: wrk on one cover already made, against nginx serving that very JPEG as a static file
#     (requests/s and the median latency).
#
#   bench/art.sh            (on Debian 12; as root when nginx, wrk or vipsthumbnail must be installed)
#
# Environment:
#   OVENNA_BENCH_DIR       work folder (default /tmp/ovenna-bench-art)
#   OVENNA_BENCH_SECONDS   length of each wrk run (default 10)
#   OVENNA_BENCH_COVERS    albums with a cover (default 40)
#   OVENNA_BENCH_BIN       a service binary to use as it is (default: a Release build)
#
# Every figure is a median of three runs. Everything it starts is ended by pid on exit.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${OVENNA_BENCH_DIR:-/tmp/ovenna-bench-art}
WRK_SECONDS=${OVENNA_BENCH_SECONDS:-10}
COVERS=${OVENNA_BENCH_COVERS:-40}
BUILD_DIR="$REPO/build-bench-art"
BIN=${OVENNA_BENCH_BIN:-$BUILD_DIR/ovenna-local-streamer}
NGINX=/usr/sbin/nginx
CONNECTIONS=4

source "$REPO/bench/common.sh"

install_missing nginx wrk curl ffmpeg
command -v vipsthumbnail >/dev/null || install_debian_packages libvips-tools ||
  die "needs libvips-tools; run as root to install it"
require cmake ninja

mkdir -p "$WORK"
service_binary

RUN=$(mktemp -d "$WORK/run.XXXXXX")
LIBRARY="$RUN/library"
log "making $COVERS albums with a 1400x1400 cover each"
ffmpeg -v error -f lavfi -i "sine=d=0.2" -c:a libmp3lame "$RUN/track.mp3"
for ((i = 0; i < COVERS; i++)); do
  mkdir -p "$LIBRARY/Artist/Album $i"
  cp "$RUN/track.mp3" "$LIBRARY/Artist/Album $i/01.mp3"
  ffmpeg -v error -f lavfi -i "testsrc2=s=1400x1400:r=25" -ss "$((i / 25)).$(printf '%02d' $((i % 25 * 4)))" \
    -frames:v 1 -q:v 2 "$LIBRARY/Artist/Album $i/cover.jpg"
done

SERVICE_HOME="$RUN/service"
mkdir -p "$SERVICE_HOME/config/Ovenna" "$SERVICE_HOME/cache" "$SERVICE_HOME/home"
printf '{"libraryRoot": "%s", "pairToken": "x"}\n' "$LIBRARY" >"$SERVICE_HOME/config/Ovenna/local-config.json"
start_service
BASE="http://127.0.0.1:$PORT"

now() { date +%s.%N; }
art_url() { echo "$BASE/library/art?id=Artist%2FAlbum%20$1%2F01.mp3&size=300"; }

cold_service=() cold_vips=()
for round in 1 2 3; do
  # A new cache each round: every request makes its picture.
  rm -rf "$SERVICE_HOME/cache/art"
  stop "$SERVICE_PID"
  start_service
  BASE="http://127.0.0.1:$PORT"
  # The tags are read first (the index does that on its own after a scan).
  for tries in $(seq 1 200); do
    curl -s "$BASE/library/details" | grep -q '"complete":true' && break
    sleep 0.05
  done
  urls=()
  for ((i = 0; i < COVERS; i++)); do urls+=(-o /dev/null "$(art_url "$i")"); done
  start=$(now)
  statuses=$(curl -s -w '%{http_code}\n' "${urls[@]}")
  cold_service+=("$(echo "($(now) - $start) * 1000 / $COVERS" | bc -l)")
  [[ $(grep -c '^200$' <<<"$statuses") == "$COVERS" ]] || die "not every cover was made: $statuses"
  start=$(now)
  for ((i = 0; i < COVERS; i++)); do
    vipsthumbnail "$LIBRARY/Artist/Album $i/cover.jpg" -s 300 -o "$RUN/thumb.jpg[Q=90]"
  done
  cold_vips+=("$(echo "($(now) - $start) * 1000 / $COVERS" | bc -l)")
done

# Warm: one cover, already made, and the same JPEG served by nginx with two workers (the
# service's I/O threads are about as many as wrk's connections need).
curl -s -o "$RUN/cover-300.jpg" "$(art_url 0)"
mkdir -p "$RUN/static" "$RUN/nginx/logs" "$RUN/nginx/temp"
cp "$RUN/cover-300.jpg" "$RUN/static/cover.jpg"
NGINX_PORT=$(free_port)
USER_LINE=""
[[ $(id -u) == 0 ]] && USER_LINE="user root;"
sed -e "s|@RUN@|$RUN|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@ROOT@|$RUN/static|g" \
  -e "s|@USER@|$USER_LINE|g" -e "s|@WORKERS@|2|g" "$REPO/bench/serve_nginx.conf.in" >"$RUN/nginx/nginx.conf"
"$NGINX" -p "$RUN/nginx/" -e "$RUN/nginx/logs/error.log" -c "$RUN/nginx/nginx.conf" \
  >"$RUN/nginx/logs/console.log" 2>&1 &
STARTED+=("$!")
for tries in $(seq 1 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/cover.jpg" && break
  sleep 0.05
done
curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/cover.jpg" ||
  { cat "$RUN/nginx/logs/console.log" "$RUN/nginx/logs/error.log" >&2; die "nginx did not start"; }

wrk_figures() {  # wrk_figures <url>: "requests/s p50-ms"
  wrk -t2 -c"$CONNECTIONS" -d"${WRK_SECONDS}s" --latency "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { v = $2; if (v ~ /us$/) { sub(/us/, "", v); v /= 1000 } else if (v ~ /ms$/) { sub(/ms/, "", v) }
                  else if (v ~ /s$/) { sub(/s/, "", v); v *= 1000 }; p50 = v }
    END { print rps, p50 }'
}
warm_service=() warm_nginx=() p50_service=() p50_nginx=()
for round in 1 2 3; do
  read -r rps p50 < <(wrk_figures "$(art_url 0)")
  warm_service+=("$rps"); p50_service+=("$p50")
  read -r rps p50 < <(wrk_figures "http://127.0.0.1:$NGINX_PORT/cover.jpg")
  warm_nginx+=("$rps"); p50_nginx+=("$p50")
done

cs=$(median "${cold_service[@]}") cv=$(median "${cold_vips[@]}")
ws=$(median "${warm_service[@]}") wn=$(median "${warm_nginx[@]}")
printf '\n'
printf 'cover, cold (1400x1400 JPEG to 300): service %.1f ms, vipsthumbnail %.1f ms: %.2fx (target <= 1.5x)\n' \
  "$cs" "$cv" "$(echo "$cs / $cv" | bc -l)"
printf 'cover, warm (%d connections): service %.0f req/s (p50 %s ms), nginx %.0f req/s (p50 %s ms): %.2fx of nginx'"'"'s rate (target >= 1)\n' \
  "$CONNECTIONS" "$ws" "$(median "${p50_service[@]}")" "$wn" "$(median "${p50_nginx[@]}")" "$(echo "$ws / $wn" | bc -l)"
printf 'load: %s; cores: %s\n' "$(uptime)" "$(nproc)"
