#!/usr/bin/env bash
# Library index benchmark, on a generated tree of 100,000 tagged files (MP3, FLAC and M4A, an
# embedded cover in every fourth album), each figure beside one taken in the same run:
# - the first full index (warm page cache) beside the floor of opening each file and reading its
#   first 64 KiB and last 128 bytes on as many threads (bench/index_floor.cpp), and beside
#   Python's mutagen reading the same tags on as many processes; each the median of three runs.
#   All three run on the same CPUs (taskset) and at the priority of the index's readers (nice
#   19), so that other work on the machine weighs on each alike; the readers are one per CPU;
# - a restart with nothing changed: no file read again, and the index ready (from exec, less the
#   start-up of an empty library) beside the scan alone (the same, to "listening on");
# - "/library/details" of the 100,000 tracks: service CPU per reply beside nginx serving the same
#   bytes, and the gzip form's size beside the plain one;
# - resident memory with the tree indexed beside the service without the index (the merge base
#   with main, built here), each after a list and (ours) a details reply.
#
#   bench/index.sh            (as root on Debian 12)
#
# Environment: OVENNA_BENCH_DIR (default /tmp/ovenna-bench-index; the tree is kept there),
# OVENNA_BENCH_SECONDS (each wrk run, default 10), OVENNA_BENCH_CPUS (the taskset list that the
# service, the floor, mutagen and nginx run on; default 10-13).
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WORK=${OVENNA_BENCH_DIR:-/tmp/ovenna-bench-index}
WRK_SECONDS=${OVENNA_BENCH_SECONDS:-10}
CONNECTIONS=4
CPUS=${OVENNA_BENCH_CPUS:-10-13}
PIN=(taskset -c "$CPUS")
# The index's readers: one per CPU it may use, at most libraryindex::kReaderThreads.
THREADS=$("${PIN[@]}" nproc)
((THREADS > 8)) && THREADS=8
LOW=(nice -n 19)  # the readers' priority
BUILD_DIR="$REPO/build-bench-index"
BIN="$BUILD_DIR/ovenna-local-streamer"
NGINX=/usr/sbin/nginx
TREE_VERSION=1
TREE="$WORK/tree-v$TREE_VERSION"
TREE_FILES=100000

source "$REPO/bench/common.sh"
install_missing nginx wrk curl ffmpeg
install_debian_packages python3-mutagen g++ || die "needs python3-mutagen and g++"
require cmake ninja
mkdir -p "$WORK"
service_binary

# The service without the index: the merge base with main, built from its files.
BASE_COMMIT=$(git -C "$REPO" merge-base HEAD main)
BASE_SRC="$WORK/base-$BASE_COMMIT"
BASE_BIN="$BASE_SRC/build/ovenna-local-streamer"
if [[ ! -x $BASE_BIN ]]; then
  log "building the service without the index ($BASE_COMMIT)"
  rm -rf "$BASE_SRC" && mkdir -p "$BASE_SRC"
  git -C "$REPO" archive "$BASE_COMMIT" | tar -x -C "$BASE_SRC"
  (cd "$BASE_SRC" && cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVENNA_TESTS=OFF &&
    cmake --build build -j2 --target ovenna-local-streamer) >"$WORK/base-build.log" 2>&1 ||
    { tail -n 30 "$WORK/base-build.log" >&2; die "the base build failed"; }
fi

FLOOR="$WORK/index_floor"
g++ -O2 -pthread -o "$FLOOR" "$REPO/bench/index_floor.cpp"

# ---------------------------------------------------------------------------------------------
# The tree, made once: three tagged templates copied and tagged anew by mutagen.
if [[ ! -d $TREE ]]; then
  log "generating $TREE_FILES tagged files below $TREE (once)"
  staging="$TREE.partial"
  rm -rf "$staging" && mkdir -p "$staging/templates"
  t="$staging/templates"
  ffmpeg -v error -f lavfi -i sine=d=2 -ac 2 -ar 44100 -b:a 128k -map_metadata -1 -id3v2_version 0 \
    -write_id3v1 0 "$t/template.mp3"
  ffmpeg -v error -f lavfi -i sine=d=2 -ac 2 -ar 44100 -map_metadata -1 "$t/template.flac"
  ffmpeg -v error -f lavfi -i sine=d=2 -ac 2 -ar 44100 -b:a 96k -map_metadata -1 "$t/template.m4a"
  ffmpeg -v error -f lavfi -i testsrc=s=300x300 -frames:v 1 "$t/cover.jpg"
  made=$(/usr/bin/python3 "$REPO/bench/index_tree.py" make "$staging/root" "$t" "$t/cover.jpg" "$TREE_FILES" 6)
  [[ $made == "$TREE_FILES" ]] || die "the generator made $made files"
  mv "$staging/root" "$TREE"
  rm -rf "$staging"
fi
RUN=$(mktemp -d "$WORK/run.XXXXXX")
chmod 755 "$RUN"
find "$TREE" -type f | sort >"$RUN/paths"
FILES=$(wc -l <"$RUN/paths")
NO_TOOLS="$RUN/no-tools" EMPTY="$RUN/empty"
mkdir -p "$NO_TOOLS" "$EMPTY"

elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", b - a }'; }
status_kib() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$2/status"; }

make_home() {  # make_home <name> <root>: a fresh home, configuration and cache
  local home="$RUN/$1"
  rm -rf "$home"
  mkdir -p "$home/config/Ovenna" "$home/cache" "$home/home"
  printf '{"libraryRoot": "%s", "pairToken": "x"}\n' "$2" >"$home/config/Ovenna/local-config.json"
  echo "$home"
}

# launch <home> <binary> <text>...: starts the binary with that home (no media tools on its
# path) and waits for each text in turn on its console, 10 ms at a time. Sets SERVICE_PID, PORT
# and AT[i], the seconds from exec to the i-th text.
launch() {
  local home=$1 binary=$2 start i tries console
  shift 2
  PORT=$(free_port)
  console="$home/console.log"
  : >"$console"
  start=$EPOCHREALTIME
  "${PIN[@]}" env -i PATH="$NO_TOOLS" HOME="$home/home" OVENNA_NO_BROWSER=1 OVENNA_HELPER_ADDR="127.0.0.1:$PORT" \
    OVENNA_CONFIG_ROOT="$home/config" OVENNA_HELPER_CACHE_ROOT="$home/cache" "$binary" >"$console" 2>&1 &
  SERVICE_PID=$!
  STARTED+=("$SERVICE_PID")
  AT=()
  for i in "$@"; do
    for tries in $(seq 1 30000); do
      grep -q -- "$i" "$console" && break
      kill -0 "$SERVICE_PID" 2>/dev/null || { cat "$console" >&2; die "the service ended"; }
      sleep 0.01
    done
    grep -q -- "$i" "$console" || die "no \"$i\" on the console"
    AT+=("$(elapsed "$start" "$EPOCHREALTIME")")
  done
}

# ---------------------------------------------------------------------------------------------
# 1. The floor and mutagen, on a warm page cache.
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
log "warming the page cache"
"$FLOOR" "$THREADS" <"$RUN/paths" >/dev/null
floor_runs=()
for run in 1 2 3; do floor_runs+=("$("${PIN[@]}" "${LOW[@]}" "$FLOOR" "$THREADS" <"$RUN/paths" | cut -d' ' -f1)"); done
FLOOR_S=$(median "${floor_runs[@]}")
mutagen_runs=()
for run in 1 2 3; do
  log "mutagen reading the same tags on $THREADS processes (run $run of 3)"
  read -r seconds titles < <("${PIN[@]}" "${LOW[@]}" /usr/bin/python3 "$REPO/bench/index_tree.py" read "$THREADS" <"$RUN/paths")
  [[ $titles == "$FILES" ]] || die "mutagen found $titles titles in $FILES files"
  mutagen_runs+=("$seconds")
done
MUTAGEN_S=$(median "${mutagen_runs[@]}")

# ---------------------------------------------------------------------------------------------
# 2. The first full index, then a restart, then the details reply and memory.
first_runs=()
for run in 1 2 3; do
  log "the first full index (run $run of 3)"
  HOME_TREE=$(make_home tree "$TREE")
  launch "$HOME_TREE" "$BIN" "listening on" "Library index up to date: $FILES tracks"
  line=$(grep "Library index up to date" "$HOME_TREE/console.log" | tail -1)
  FIRST_READ=$(sed -E 's/.* ([0-9]+) files read in.*/\1/' <<<"$line")
  [[ $FIRST_READ == "$FILES" ]] || die "the first index read $FIRST_READ files: $line"
  first_runs+=("$(sed -E 's/.* files read in ([0-9.]+) s.*/\1/' <<<"$line")")
  stop "$SERVICE_PID"
done
FIRST_S=$(median "${first_runs[@]}")
log "first index ${first_runs[*]} s; floor ${floor_runs[*]} s; mutagen ${mutagen_runs[*]} s"

log "restarts with nothing changed, and the scan alone"
HOME_EMPTY=$(make_home empty "$EMPTY")
ready=() scan=() empty=() reread=()
for run in 1 2 3 4 5; do
  launch "$HOME_EMPTY" "$BIN" "listening on"
  empty+=("${AT[0]}")
  stop "$SERVICE_PID"
  launch "$HOME_TREE" "$BIN" "listening on" "Library index up to date: $FILES tracks"
  scan+=("${AT[0]}") ready+=("${AT[1]}")
  reread+=("$(grep "Library index up to date" "$HOME_TREE/console.log" | tail -1 | sed -E 's/.* ([0-9]+) files read in.*/\1/')")
  stop "$SERVICE_PID"
done
EMPTY_S=$(median "${empty[@]}")
SCAN_S=$(awk -v a="$(median "${scan[@]}")" -v b="$EMPTY_S" 'BEGIN { printf "%.3f\n", a - b }')
READY_S=$(awk -v a="$(median "${ready[@]}")" -v b="$EMPTY_S" 'BEGIN { printf "%.3f\n", a - b }')
REREAD=$(printf '%s\n' "${reread[@]}" | sort -n | tail -1)
log "restart: ready ${ready[*]}, scan ${scan[*]}, empty ${empty[*]} s (from exec); files read again: ${reread[*]}"

log "the details reply beside nginx"
launch "$HOME_TREE" "$BIN" "listening on" "Library index up to date: $FILES tracks"
DETAILS_URL="http://127.0.0.1:$PORT/library/details"
mkdir -p "$RUN/www/library"
curl -s -o "$RUN/www/library/details" "$DETAILS_URL"
curl -s -H 'Accept-Encoding: gzip' -o "$RUN/details.gz" "$DETAILS_URL"
curl -s -o /dev/null "http://127.0.0.1:$PORT/library/list"
grep -q '^{"complete":true,"indexed":'"$FILES"',"total":'"$FILES"',' "$RUN/www/library/details" ||
  die "the details reply is not complete: $(head -c 200 "$RUN/www/library/details")"
PLAIN_BYTES=$(stat -c %s "$RUN/www/library/details")
GZIP_BYTES=$(stat -c %s "$RUN/details.gz")
OURS_RSS_KIB=$(status_kib VmRSS "$SERVICE_PID")
chmod -R a+rX "$RUN/www"
NGINX_PORT=$(free_port)
mkdir -p "$RUN/nginx/logs" "$RUN/nginx/temp"
sed -e "s|@RUN@|$RUN|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@ROOT@|$RUN/www|g" -e "s|@USER@||" -e "s|@WORKERS@|2|" \
  -e "s|default_type video/mp4;|default_type application/json;|" "$REPO/bench/serve_nginx.conf.in" \
  >"$RUN/nginx/nginx.conf"
start_nginx /library/details "$RUN/www/library/details"
for pid in "$NGINX_PID" "${NGINX_WORKERS[@]}"; do taskset -cp "$CPUS" "$pid" >/dev/null; done
ours_cpu=() peer_cpu=()
for run in 1 2 3; do
  log "wrk, $CONNECTIONS connections, ${WRK_SECONDS}s: the service, then nginx (run $run of 3)"
  load "$DETAILS_URL" "$SERVICE_PID"
  ours_cpu+=("$LOAD_CPU_MS")
  load "$NGINX_URL" "$NGINX_PID" "${NGINX_WORKERS[@]}"
  peer_cpu+=("$LOAD_CPU_MS")
done
OURS_CPU=$(median "${ours_cpu[@]}") PEER_CPU=$(median "${peer_cpu[@]}")
stop "$NGINX_PID"
stop "$SERVICE_PID"

log "memory of the service without the index"
HOME_BASE=$(make_home base "$TREE")
launch "$HOME_BASE" "$BASE_BIN" "listening on"
curl -s -o /dev/null "http://127.0.0.1:$PORT/library/list"
sleep 1
BASE_RSS_KIB=$(status_kib VmRSS "$SERVICE_PID")
stop "$SERVICE_PID"

# ---------------------------------------------------------------------------------------------
row() { printf '%-46s %11s %11s %8s %10s  %s\n' "$@"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "-" }'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN { print (a != "-" && a + 0 <= b + 0) ? "PASS" : "MISS" }'; }
at_least() { awk -v a="$1" -v b="$2" 'BEGIN { print (a != "-" && a + 0 >= b + 0) ? "PASS" : "MISS" }'; }
FLOOR_RATIO=$(ratio "$FIRST_S" "$FLOOR_S")
MUTAGEN_RATIO=$(ratio "$MUTAGEN_S" "$FIRST_S")
READY_RATIO=$(ratio "$READY_S" "$SCAN_S")
CPU_RATIO=$(ratio "$OURS_CPU" "$PEER_CPU")
GZIP_RATIO=$(awk -v g="$GZIP_BYTES" -v p="$PLAIN_BYTES" 'BEGIN { printf "%.3f\n", g / p }')
DELTA_MIB=$(awk -v a="$OURS_RSS_KIB" -v b="$BASE_RSS_KIB" 'BEGIN { printf "%.1f\n", (a - b) / 1024 }')
echo
echo "Library index benchmark: $FILES files below $TREE, $THREADS reader threads"
echo "  $(nproc) cores; the service, floor, mutagen and nginx on CPUs $CPUS (taskset);"
echo "  load average $LOAD_BEFORE before, $(cut -d' ' -f1-3 /proc/loadavg) at the end (others share the machine)"
echo "  first index: the service's own figure (its console line), median of 3 (${first_runs[*]});"
echo "           floor (${floor_runs[*]}) and mutagen (${mutagen_runs[*]}): median of 3, at nice 19 as the readers"
echo "  restart: median of 5, each less an empty library's start-up (${EMPTY_S} s)"
echo "  details: wrk -c $CONNECTIONS for ${WRK_SECONDS}s, median of 3, server utime+stime per reply;"
echo "           plain $PLAIN_BYTES bytes, gzip $GZIP_BYTES bytes"
echo "  memory: VmRSS after a list (and details) reply; without the index: $BASE_COMMIT"
echo
row "figure" "ours" "peer" "ratio" "target" "result"
row "first full index, s (floor: 64 KiB + 128 B)" "$FIRST_S" "$FLOOR_S" "$FLOOR_RATIO" "<= 3x" "$(at_most "$FLOOR_RATIO" 3)"
row "first full index, s (mutagen, x faster)" "$FIRST_S" "$MUTAGEN_S" "$MUTAGEN_RATIO" ">= 5x" "$(at_least "$MUTAGEN_RATIO" 5)"
row "restart: files read again" "$REREAD" "-" "-" "0" "$(at_most "$REREAD" 0)"
row "restart: index ready, s (scan alone)" "$READY_S" "$SCAN_S" "$READY_RATIO" "<= 1.2x" "$(at_most "$READY_RATIO" 1.2)"
row "details CPU per reply, ms (nginx)" "$OURS_CPU" "$PEER_CPU" "$CPU_RATIO" "<= 1.0x" "$(at_most "$CPU_RATIO" 1.0)"
row "details gzip / plain bytes" "$GZIP_BYTES" "$PLAIN_BYTES" "$GZIP_RATIO" "<= 0.125" "$(at_most "$GZIP_RATIO" 0.125)"
row "resident memory, MiB (without the index)" "$(awk -v k="$OURS_RSS_KIB" 'BEGIN { printf "%.1f", k / 1024 }')" \
  "$(awk -v k="$BASE_RSS_KIB" 'BEGIN { printf "%.1f", k / 1024 }')" "+$DELTA_MIB" "+<= 48" "$(at_most "$DELTA_MIB" 48)"
