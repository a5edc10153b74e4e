#!/usr/bin/env bash
# Tests the Windows installer in dist/ (made by scripts/package.sh) under Wine, in a Wine prefix
# of its own in build-windows/: a silent installation puts the program, its page, the uninstaller,
# the Start-menu entry, the sign-in entry and the Apps-list entry where they belong; the sign-in
# entry's command starts the installed program, which answers /health to Linux's curl; a second
# copy on the taken port ends with the reason; an installation over the running program stops it
# and replaces it; the program starts without a Music folder; a silent uninstallation while it
# runs stops it and removes what was installed, keeping the configuration and the cache; and the
# portable zip holds the program and the page. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-packages.sh --these wine wine64 curl unzip
source scripts/test-helpers.sh

setup=$(ls -t dist/ovenna-local-streamer-*-windows-setup.exe | head -n 1)
portable=$(ls -t dist/ovenna-local-streamer-*-windows-portable.zip | head -n 1)
version=$(sed -n 's/^project(ovenna_local_streamer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$PWD/build-windows/installer-test
export WINEPREFIX=$PWD/build-windows/installer-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
export WINEARCH=win64
export LC_ALL=C.UTF-8

step "a Wine prefix"
rm -rf "$work"
mkdir -p "$WINEPREFIX" "$work"
# Every program of the prefix, the installed service too, ends with its server however the
# script ends; a server left by an earlier run is ended first.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -k >/dev/null 2>&1 || true
wineserver -p
wineboot -i >/dev/null 2>&1
unix_folder() { winepath -u "$(wine cmd /c echo "%$1%" 2>/dev/null | tr -d '\r')" 2>/dev/null; }
localappdata=$(unix_folder LOCALAPPDATA)
programs="$localappdata/Programs/Ovenna Local Streamer"
appdata=$(unix_folder APPDATA)
profile=$(unix_folder USERPROFILE)
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/Ovenna Local Streamer.lnk"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\OvennaLocalStreamer'
# reg_value KEY NAME: the value's data, empty when there is none.
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# Wine makes the profile's Music folder a link to the Linux home folder; the tests give it a
# library of its own.
rm -rf "$profile/Music"
mkdir -p "$profile/Music/Band"
printf 'ID3' >"$profile/Music/Band/Song.mp3"

# wait_for_health PORT PID: /health's answer in $health while PID runs (any Wine program when
# PID is empty); fails when the program ends first.
wait_for_health() {
  local port=$1 pid=$2 tries=0
  health=""
  while [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null; do
    health=$(curl -s --noproxy '*' "http://127.0.0.1:$port/health" || true)
    [ -n "$health" ] && return 0
    # A program started through `start` has no id here: it is given as long as a direct one.
    if [ -z "$pid" ]; then tries=$((tries + 1)); [ $tries -lt 300 ] || return 1; fi
    sleep 0.2
  done
  return 1
}
answers() { curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$1/health"; }
# serve_installed: the installed program on a free port (a second one when the first was taken
# meanwhile), its id in $service and the port in $port.
serve_installed() {
  local attempt
  for attempt in 1 2; do
    port=$(free_port)
    OVENNA_NO_BROWSER=1 OVENNA_HELPER_ADDR="127.0.0.1:$port" \
      wine "$programs/ovenna-local-streamer.exe" >"$work/service.log" 2>&1 &
    service=$!
    wait_for_health "$port" "$service" && return 0
    echo "no answer on port $port (attempt $attempt):" >&2
    tail -n 5 "$work/service.log" >&2
  done
  return 1
}

step "silent installation"
wine "$setup" /S || fail "the silent installation exited with $?"
for file in ovenna-local-streamer.exe uninstall.exe web/index.html web/app.js; do
  [ -f "$programs/$file" ] || fail "$file is not in the programs folder"
done
cmp -s web/index.html "$programs/web/index.html" || fail "the installed page differs from web/"
[ -f "$shortcut" ] || fail "no Start-menu entry"
sign_in=$(reg_value "$run_key" "Ovenna Local Streamer")
[[ "$sign_in" == *'OVENNA_NO_BROWSER=1'*'\Programs\Ovenna Local Streamer\ovenna-local-streamer.exe'* ]] ||
  fail "the sign-in entry is '$sign_in'"
while read -r name expected; do
  value=$(reg_value "$uninstall_key" "$name")
  value=${value//\\//}
  # shellcheck disable=SC2053 # the table's values are patterns
  [[ "$value" == $expected ]] || fail "the Apps-list entry's $name is '$value'"
done <<TABLE
DisplayName Ovenna Local Streamer
DisplayVersion $version
UninstallString "*/Programs/Ovenna Local Streamer/uninstall.exe"
QuietUninstallString "*/Programs/Ovenna Local Streamer/uninstall.exe" /S
TABLE

step "the sign-in entry starts the installed program, which answers Linux's curl"
# What Windows runs at sign-in: the entry's command line, as it stands in the registry.
printf '@%s\r\n' "$sign_in" >"$work/sign-in.cmd"
signed_in=""
for attempt in 1 2; do
  port=$(free_port)
  OVENNA_HELPER_ADDR="127.0.0.1:$port" wine cmd /c "$(winepath -w "$work/sign-in.cmd")" \
    >"$work/sign-in.log" 2>&1 || true
  if wait_for_health "$port" ""; then signed_in=$port; break; fi
  echo "no answer on port $port (attempt $attempt)" >&2
done
if [ -n "$signed_in" ]; then
  [[ "$health" == *'"ok":true'*'"trackCount":1'* ]] || fail "/health after sign-in: $health"
  [ -f "$appdata/Ovenna/local-config.json" ] || fail "no configuration in %APPDATA%\\Ovenna"
else
  fail "the sign-in entry started nothing that answers"
fi

step "a second copy on the taken port ends with the reason"
if [ -n "$signed_in" ]; then
  status=0
  OVENNA_NO_BROWSER=1 OVENNA_HELPER_ADDR="127.0.0.1:$signed_in" \
    wine "$programs/ovenna-local-streamer.exe" >"$work/taken.log" 2>&1 || status=$?
  [ "$status" != 0 ] && grep -q "could not start on 127.0.0.1:$signed_in" "$work/taken.log" ||
    fail "a taken port: status $status, $(cat "$work/taken.log")"
  answers "$signed_in" || fail "the first copy stopped answering"
fi

step "installed again over the running program"
wine "$setup" /S || fail "the second installation exited with $?"
[ -n "$signed_in" ] && answers "$signed_in" && fail "the running program was not stopped"
[ -f "$programs/ovenna-local-streamer.exe" ] && [ -n "$(reg_value "$uninstall_key" DisplayName)" ] ||
  fail "the second installation is not complete"

step "without a Music folder"
rm -rf "$profile/Music"
if serve_installed; then
  [[ "$health" == *'"ok":true'*'"root":""'*'"trackCount":0'* ]] || fail "/health without Music: $health"
else
  fail "the installed program gave no /health answer without a Music folder"
fi

step "silent uninstallation while it runs"
cp "$appdata/Ovenna/local-config.json" "$work/config-before.json"
# The uninstaller copies itself away and runs from there; its copy is waited for through Wine's
# program list, ending when only the system's own programs remain.
wine "$programs/uninstall.exe" /S || fail "the silent uninstallation exited with $?"
wait "$service" 2>/dev/null || true
for _ in $(seq 1 300); do
  [ -e "$programs/uninstall.exe" ] || [ -n "$(reg_value "$uninstall_key" DisplayName)" ] || break
  sleep 0.2
done
[ ! -e "$programs" ] || fail "the programs folder is left: $(ls -A "$programs" | tr '\n' ' ')"
[ ! -e "$shortcut" ] || fail "the Start-menu entry is left"
[ -z "$(reg_value "$run_key" "Ovenna Local Streamer")" ] || fail "the sign-in entry is left"
[ -z "$(reg_value "$uninstall_key" DisplayName)" ] || fail "the Apps-list entry is left"
answers "$port" && fail "the program still answers after uninstallation"
cmp -s "$work/config-before.json" "$appdata/Ovenna/local-config.json" ||
  fail "the configuration was changed or removed"
[ -d "$localappdata/Ovenna/mkv-cache" ] || fail "the cache was removed"

step "the portable zip"
listing=$(unzip -Z1 "$portable" | sort)
folder=$(basename "$portable" .zip)
expected=$( { echo "$folder/ovenna-local-streamer.exe"; (cd web && find . -type f | sed "s|^\./|$folder/web/|"); } | sort)
[ "$(echo "$listing" | grep -v '/$')" = "$expected" ] || fail "the zip holds: $listing"
end_checks "Windows installer"
