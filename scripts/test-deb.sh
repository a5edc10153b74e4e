#!/usr/bin/env bash
# Tests the Debian package in dist/ (made by scripts/package.sh) the way a user meets it: its
# control fields and file list, lintian, then on a fresh Debian 12 root (a copy of a minimal
# bookworm made once with debootstrap and kept in build-packages/): installed with apt, the
# installed program serves its page and /health to a user with a Music folder and to one without,
# a second copy on a taken port ends with the reason, systemd-analyze accepts the user unit, an
# installation over the running program stops it and replaces it, and removal while it runs
# stops it and leaves no file of ours but the user's configuration. Needs root (chroot, mount).
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Mounts made for the root vanish with this process, however it ends.
if [ -z "${OVENNA_DEB_TEST_NAMESPACE:-}" ]; then
  export OVENNA_DEB_TEST_NAMESPACE=1
  exec unshare --mount --propagation private bash "$0" "$@"
fi

bash scripts/install-packages.sh --these debootstrap debian-archive-keyring lintian curl
source scripts/test-helpers.sh

deb=$(ls -t dist/ovenna-local-streamer_*_amd64.deb | head -n 1)
version=$(sed -n 's/^project(ovenna_local_streamer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
program=/usr/bin/ovenna-local-streamer
work=$PWD/build-packages
base=$work/bookworm-base
root=$work/bookworm-root

step "the package's control fields"
while read -r name rule expected; do
  value=$(dpkg-deb -f "$deb" "$name")
  case "$rule" in
    is) [ "$value" = "$expected" ] || fail "$name is '$value', not '$expected'" ;;
    has) [[ ", $value," == *", $expected"[\ ,]* ]] || fail "$name '$value' lacks $expected" ;;
    lacks) [[ "$value" != *"$expected"* ]] || fail "$name '$value' names $expected" ;;
  esac
done <<TABLE
Package is ovenna-local-streamer
Version is $version
Architecture is amd64
Recommends is ffmpeg
Depends has libc6
Depends has libssl3
Depends has libboost-json1.81.0
Depends has libboost-url1.81.0
Depends has libspdlog1.10-fmt9
Depends lacks ffmpeg
Depends lacks -dev
TABLE

step "the package's files"
expected=$( { printf '%s\n' usr/bin/ovenna-local-streamer \
                usr/lib/systemd/user/ovenna-local-streamer.service \
                usr/share/doc/ovenna-local-streamer/README.md \
                usr/share/doc/ovenna-local-streamer/changelog.gz \
                usr/share/doc/ovenna-local-streamer/copyright
              (cd web && find . -type f | sed 's|^\./|usr/share/ovenna-local-streamer/web/|'); } | sort)
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "the package's files differ: $(diff <(echo "$expected") <(echo "$actual") | grep '^[<>]' | tr '\n' ' ')"
[ "$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/user/ovenna-local-streamer.service)" = \
  "$(cat packaging/ovenna-local-streamer.service)" ] || fail "the unit file differs from packaging/'s"

step "lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" 2>/dev/null || fail "lintian reports errors"

step "a fresh Debian 12 root"
# The minimal system is made once; each run works on a copy of it, so that every installation
# starts from nothing.
mkdir -p "$work"
if [ ! -f "$base/.complete" ]; then
  rm -rf --one-file-system "$base" "$base.partial"
  debootstrap --variant=minbase --include=systemd bookworm "$base.partial" http://deb.debian.org/debian \
    >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log" >&2; exit 1; }
  touch "$base.partial/.complete"
  mv "$base.partial" "$base"
fi
if [ -n "$(findmnt -rn -o TARGET | grep -F "$root" || true)" ]; then
  echo "something is still mounted below $root; unmount it first" >&2
  exit 1
fi
rm -rf --one-file-system "$root"
cp -a "$base" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
# Downloaded packages are kept between runs.
mkdir -p "$work/apt-archives/partial"
mount --bind "$work/apt-archives" "$root/var/cache/apt/archives"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

# Started programs, ended by their ids however the script ends.
started=()
stop_started() { for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap stop_started EXIT
# start_as USER PORT: the installed program as USER, listening on 127.0.0.1:PORT; its pid in
# $service. chroot and env replace themselves with the program, so the id is the program's.
start_as() {
  local user=$1 port=$2
  chroot --userspec="$user:$user" "$root" env -i PATH=/usr/bin:/bin HOME="/home/$user" \
    OVENNA_NO_BROWSER=1 OVENNA_HELPER_ADDR="127.0.0.1:$port" "$program" \
    >"$work/$user.log" 2>&1 &
  service=$!
  started+=("$service")
}
# serve_as USER: starts the program as USER on a free port (a second port when the first was
# taken meanwhile) and waits for /health; the answer in $health, the port in $port.
serve_as() {
  local user=$1 attempt
  health=""
  for attempt in 1 2; do
    port=$(free_port)
    start_as "$user" "$port"
    while kill -0 "$service" 2>/dev/null; do
      health=$(curl -s --noproxy '*' "http://127.0.0.1:$port/health" || true)
      [ -n "$health" ] && return 0
      sleep 0.2
    done
    echo "no answer on port $port (attempt $attempt):" >&2
    tail -n 5 "$work/$user.log" >&2
  done
  return 1
}
# The installed program's files, as dpkg lists them, that are not folders.
package_files() { in_root dpkg -L ovenna-local-streamer | while read -r f; do [ -d "$root$f" ] || echo "$f"; done; }

step "installed with apt"
in_root apt-get update -q >/dev/null
in_root useradd --create-home listener
in_root useradd --create-home newcomer
mkdir -p "$root/home/listener/Music/Band"
printf 'ID3' >"$root/home/listener/Music/Band/Song.mp3"
in_root chown -R listener:listener /home/listener/Music
cp "$deb" "$root/tmp/"
in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt could not install the package"; exit 1; }

step "the installed program serves its page and /health"
if serve_as listener; then
  case "$health" in
    *'"ok":true'*'"root":"/home/listener/Music"'*'"trackCount":1'*) ;;
    *) fail "listener's /health: $health" ;;
  esac
  page=$(curl -s --noproxy '*' "http://127.0.0.1:$port/")
  [ "$page" = "$(cat web/index.html)" ] || fail "/ is not the page of /usr/share/ovenna-local-streamer/web"
  [ "$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' "http://127.0.0.1:$port/app.js")" = 200 ] ||
    fail "/app.js is not served"
  [ -f "$root/home/listener/.config/Ovenna/local-config.json" ] || fail "no configuration in ~/.config/Ovenna"
else
  fail "the installed program gave no /health answer"; cat "$work/listener.log" >&2
fi

step "a second copy on the taken port ends with the reason"
first=$service
start_as newcomer "$port"
status=0
wait "$service" || status=$?
grep -q "could not start on 127.0.0.1:$port" "$work/newcomer.log" && [ "$status" != 0 ] ||
  fail "a taken port: status $status, $(cat "$work/newcomer.log")"
kill -0 "$first" 2>/dev/null || fail "the first copy ended when the second could not start"

step "a user without a Music folder"
if serve_as newcomer; then
  [[ "$health" == *'"ok":true'*'"root":""'*'"trackCount":0'* ]] || fail "newcomer's /health: $health"
  kill "$service"; wait "$service" 2>/dev/null || true
else
  fail "no /health answer for a user without a Music folder"; cat "$work/newcomer.log" >&2
fi

step "the user unit"
# The user manager that the check imitates wants a runtime folder, as at a sign-in.
mkdir -p -m 0700 "$root/tmp/runtime"
in_root XDG_RUNTIME_DIR=/tmp/runtime systemd-analyze verify --user \
  /usr/lib/systemd/user/ovenna-local-streamer.service ||
  fail "systemd-analyze does not accept the unit"
grep -qx 'Environment=OVENNA_NO_BROWSER=1' "$root/usr/lib/systemd/user/ovenna-local-streamer.service" &&
  grep -qx "ExecStart=$program" "$root/usr/lib/systemd/user/ovenna-local-streamer.service" ||
  fail "the unit does not run $program without a browser"
# What `systemctl --user enable` does for one user, done for every user with no manager running.
in_root systemctl --global enable ovenna-local-streamer.service >/dev/null 2>&1 &&
  [ -L "$root/etc/systemd/user/default.target.wants/ovenna-local-streamer.service" ] ||
  fail "the unit cannot be enabled"
in_root systemctl --global disable ovenna-local-streamer.service >/dev/null 2>&1

step "installed again over the running program"
in_root dpkg -i "/tmp/$(basename "$deb")" >"$work/reinstall.log" 2>&1 || fail "dpkg could not install over the running program"
wait "$first" 2>/dev/null || true
grep -q "Stopped the running Ovenna Local Streamer (process $first)" "$work/reinstall.log" ||
  fail "the running program was not stopped: $(cat "$work/reinstall.log")"
[ "$(in_root dpkg-query -W -f='${Status}' ovenna-local-streamer)" = "install ok installed" ] ||
  fail "the package is not installed after the second installation"
serve_as listener || fail "the replaced program gave no /health answer"

step "removed while it runs"
files=$(package_files)
in_root apt-get remove -y -q ovenna-local-streamer >"$work/remove.log" 2>&1 || fail "apt could not remove the package"
wait "$service" 2>/dev/null || true
grep -q "Stopped the running Ovenna Local Streamer (process $service)" "$work/remove.log" ||
  fail "removal did not stop the running program: $(cat "$work/remove.log")"
for f in $files; do [ ! -e "$root$f" ] || fail "$f is left after removal"; done
left=$(cd "$root" && find . -xdev -iname '*ovenna*' ! -path './home/*' ! -path './tmp/*' \
  ! -path './var/cache/apt/*' ! -path './var/lib/dpkg/*' ! -path './proc/*' | head)
[ -z "$left" ] || fail "left after removal: $left"
[ -f "$root/home/listener/.config/Ovenna/local-config.json" ] || fail "removal took the user's configuration"
[ -f "$root/home/listener/Music/Band/Song.mp3" ] || fail "removal took a media file"
end_checks "Debian package"
