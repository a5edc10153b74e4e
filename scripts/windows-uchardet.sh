#!/usr/bin/env bash
# uchardet for the Windows program: Debian's source package of the version the Linux build
# links (Debian 12's), built with mingw-w64 as a static library into BUILD/uchardet
# (include/uchardet/uchardet.h, lib/libuchardet.a). Built once: a later run finds it there and
# does nothing. cmake/windows/dependencies.cmake links it; scripts/test-windows.sh and
# scripts/package.sh run this first.
#   bash scripts/windows-uchardet.sh BUILD
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?the build folder}
version=0.0.7-1
prefix="$PWD/$build/uchardet"
if [ "$(cat "$prefix/debian-version" 2>/dev/null || true)" = "$version" ] && [ -f "$prefix/lib/libuchardet.a" ]; then
  exit 0
fi
source scripts/debian-packages.sh
install_debian_packages dpkg-dev cmake ninja-build g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix python3

# apt-get source needs a deb-src entry for bookworm; a machine set up for binary packages only
# gets one beside its own, for the same archive.
if ! apt-get source --print-uris "uchardet=$version" >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "apt has no deb-src entry for bookworm: run this as root once so that one can be added" >&2
    exit 1
  fi
  python3 - <<'PY'
import glob
import re

# The archive of the bookworm binary entries, in either form apt reads.
entries = []
for path in glob.glob("/etc/apt/sources.list.d/*.sources"):
    for stanza in re.split(r"\n\s*\n", open(path).read()):
        fields = dict(re.findall(r"^([A-Za-z-]+):\s*(.*)$", stanza, re.M))
        if "deb" in fields.get("Types", "").split() and "bookworm" in fields.get("Suites", "").split():
            entries.append((fields["URIs"].split()[0], fields.get("Components", "main"), fields.get("Signed-By", "")))
for path in ["/etc/apt/sources.list"] + glob.glob("/etc/apt/sources.list.d/*.list"):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r"^deb\s+(\[[^]]*\]\s+)?(\S+)\s+bookworm\s+(.*)$", line.strip())
        if m:
            entries.append((m.group(2), m.group(3), ""))
if not entries:
    raise SystemExit("no bookworm entry in the apt sources to take the deb-src entry from")
uri, components, signed = entries[0]
text = "Types: deb-src\nURIs: %s\nSuites: bookworm\nComponents: %s\n" % (uri, components)
if signed:
    text += "Signed-By: %s\n" % signed
open("/etc/apt/sources.list.d/ovenna-bookworm-source.sources", "w").write(text)
PY
  DEBIAN_FRONTEND=noninteractive apt-get update -q
fi

work="$PWD/$build/uchardet-source"
rm -rf "$work" "$prefix"
mkdir -p "$work"
log="$work/steps.log"
quietly() {  # quietly COMMAND...: its output goes to the log, shown only when it fails
  "$@" >>"$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }
}
(cd "$work" && quietly apt-get source -q "uchardet=$version")
source_folder=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'uchardet-*' | head -n 1)
quietly cmake -S "$source_folder" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/windows/toolchain.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC=ON \
  -DBUILD_BINARY=OFF -Wno-dev
quietly cmake --build "$work/build" -j "${OVENNA_WINDOWS_JOBS:-2}"
quietly cmake --install "$work/build"
# uchardet is offered under MPL 1.1, GPL 2 or LGPL 2.1; the Windows program takes it under the
# MPL 1.1, which allows static linking. Its text (the package's COPYING) goes beside the library.
cp "$source_folder/COPYING" "$prefix/COPYING"
echo "$version" >"$prefix/debian-version"
