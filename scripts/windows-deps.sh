# Sourced, not run, by the scripts that cross-build the Windows program (test-windows.sh,
# package.sh): the libraries it links that Debian ships for Linux only, built with mingw-w64
# from Debian's source packages of the versions the Linux build links, once, into the Windows
# build folder, where cmake/windows/dependencies.cmake finds them.
#
# build_debian_source_package NAME VERSION BUILD STEP: unless BUILD/NAME/debian-version holds
# VERSION already, fetches Debian's source package NAME=VERSION (Debian's patches applied) into
# BUILD/NAME-source and runs the shell function STEP SOURCE_FOLDER PREFIX there, which installs
# the static library into PREFIX (BUILD/NAME: include/, lib/, and the licence text); its output
# goes to BUILD/NAME-source/steps.log, shown when it fails. Adds a deb-src entry for bookworm
# beside the system's own when apt has none.
#
# windows_static_libraries BUILD: uchardet for the subtitle files' encodings, SQLite and TagLib
# for the library index, KissFFT for matching the sound of two audio tracks.

windows_source_step() {  # windows_source_step LOG COMMAND...: quiet unless it fails
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || { tail -n 30 "$log" >&2; return 1; }
}

ensure_debian_source_entry() {  # ensure_debian_source_entry NAME=VERSION
  apt-get source --print-uris "$1" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "apt has no deb-src entry for bookworm: run this as root once so that one can be added" >&2
    return 1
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
}

build_debian_source_package() {
  local name=$1 version=$2 build=$3 step=$4
  local repo=$PWD prefix="$PWD/$build/$name" work="$PWD/$build/$name-source"
  if [ "$(cat "$prefix/debian-version" 2>/dev/null || true)" = "$version" ]; then
    return 0
  fi
  install_debian_packages dpkg-dev cmake ninja-build g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix \
    python3 || return 1
  ensure_debian_source_entry "$name=$version" || return 1
  echo "== $name $version for Windows, from Debian's source package (once)"
  rm -rf "$work" "$prefix"
  mkdir -p "$work" "$prefix"
  local log="$work/steps.log"
  (cd "$work" && windows_source_step "$log" apt-get source -q "$name=$version") || return 1
  local source_folder
  source_folder=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n 1)
  (cd "$source_folder" && "$step" "$source_folder" "$prefix" "$log") || return 1
  echo "$version" >"$prefix/debian-version"
}

# SQLite: its one-file form made by its own build on this machine (tclsh makes it), then
# compiled with mingw-w64 as the Linux package's is: thread-safe, with its default options.
windows_sqlite_step() {
  local source=$1 prefix=$2 log=$3
  windows_source_step "$log" ./configure --disable-tcl --disable-readline || return 1
  windows_source_step "$log" make -j "${OVENNA_WINDOWS_JOBS:-2}" sqlite3.c || return 1
  mkdir -p "$prefix/include" "$prefix/lib"
  windows_source_step "$log" x86_64-w64-mingw32-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c sqlite3.c -o "$prefix/sqlite3.o" || return 1
  windows_source_step "$log" x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" "$prefix/sqlite3.o" || return 1
  rm -f "$prefix/sqlite3.o"
  cp sqlite3.h sqlite3ext.h "$prefix/include/"
  cp "$source/debian/copyright" "$prefix/COPYING"  # SQLite is in the public domain
}

# TagLib: its CMake build with the Windows tool chain, static, with mingw's zlib for compressed
# ID3v2 frames; Debian's patches take utf8-cpp from its header-only package.
windows_taglib_step() {
  local source=$1 prefix=$2 log=$3
  windows_source_step "$log" cmake -S "$source" -B "$source/build-windows" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/windows/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_BINDINGS=OFF -DCMAKE_CXX_FLAGS="-isystem /usr/include/utf8cpp" -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include \
    -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -Wno-dev || return 1
  windows_source_step "$log" cmake --build "$source/build-windows" -j "${OVENNA_WINDOWS_JOBS:-2}" || return 1
  windows_source_step "$log" cmake --install "$source/build-windows" || return 1
  # TagLib is offered under the LGPL 2.1 or the MPL 1.1; the Windows program takes it under the
  # MPL 1.1, which allows static linking. Its text goes beside the library.
  cp "$source/COPYING.MPL" "$prefix/COPYING"
}

# uchardet: its CMake build with the Windows tool chain, static, without its command-line tool.
windows_uchardet_step() {
  local source=$1 prefix=$2 log=$3
  windows_source_step "$log" cmake -S "$source" -B "$source/build-windows" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/windows/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC=ON -DBUILD_BINARY=OFF -Wno-dev || return 1
  windows_source_step "$log" cmake --build "$source/build-windows" -j "${OVENNA_WINDOWS_JOBS:-2}" || return 1
  windows_source_step "$log" cmake --install "$source/build-windows" || return 1
  # uchardet is offered under the MPL 1.1, the GPL 2 or the LGPL 2.1; the Windows program takes
  # it under the MPL 1.1, which allows static linking. Its text goes beside the library.
  cp "$source/COPYING" "$prefix/COPYING"
}

# KissFFT: its two files of the real-input FFT in single precision, compiled with mingw-w64 as
# Debian's libkissfft-float is (kiss_fft_scalar=float), into a static library. BSD licence.
windows_kissfft_step() {
  local source=$1 prefix=$2 log=$3
  mkdir -p "$prefix/include" "$prefix/lib"
  local file
  for file in kiss_fft kiss_fftr; do
    windows_source_step "$log" x86_64-w64-mingw32-gcc-posix -O2 -Dkiss_fft_scalar=float -c "$file.c" \
      -o "$prefix/$file.o" || return 1
  done
  windows_source_step "$log" x86_64-w64-mingw32-ar rcs "$prefix/lib/libkissfft-float.a" "$prefix/kiss_fft.o" \
    "$prefix/kiss_fftr.o" || return 1
  rm -f "$prefix"/*.o
  cp kiss_fft.h kiss_fftr.h "$prefix/include/"
  cp "$source/COPYING" "$prefix/COPYING"
}

windows_static_libraries() {
  local build=$1
  install_debian_packages tcl libz-mingw-w64-dev libutfcpp-dev || return 1
  build_debian_source_package uchardet 0.0.7-1 "$build" windows_uchardet_step &&
    build_debian_source_package sqlite3 3.40.1-2+deb12u2 "$build" windows_sqlite_step &&
    build_debian_source_package taglib 1.13-2+deb12u1 "$build" windows_taglib_step &&
    build_debian_source_package kissfft 131.1.0-4.1~deb12u1 "$build" windows_kissfft_step
}
