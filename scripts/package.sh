#!/usr/bin/env bash
# Makes both packages into dist/:
#   ovenna-local-streamer_VERSION_amd64.deb                 the Debian package (CPack)
#   ovenna-local-streamer-VERSION-windows-setup.exe         the Windows installer (NSIS)
#   ovenna-local-streamer-VERSION-windows-portable.zip      the Windows program and web/
# The Debian package comes from a Release build in build-release (the one scripts/run.sh uses),
# the Windows ones from build-windows (the one scripts/test-windows.sh tests).
#   --linux-build DIR   packs the program of another Linux build folder instead (the tests pack
#                       their Debug build, which they have built already)
set -euo pipefail
cd "$(dirname "$0")/.."

linux_build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --linux-build) linux_build=$2; shift 2 ;;
    *) echo "usage: bash scripts/package.sh [--linux-build DIR]" >&2; exit 2 ;;
  esac
done

bash scripts/install-packages.sh --run-only
bash scripts/install-packages.sh --these dpkg-dev binutils file nsis zip \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libfmt-dev googletest libz-mingw-w64-dev
jobs=2
mkdir -p dist

echo "== the Debian package"
if [ -z "$linux_build" ]; then
  linux_build=build-release
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVENNA_TESTS=OFF \
    -DOVENNA_DEBIAN_LAYOUT=ON >/dev/null
else
  # Only the install rules change: nothing is compiled again.
  cmake -S . -B "$linux_build" -DOVENNA_DEBIAN_LAYOUT=ON >/dev/null
fi
cmake --build "$linux_build" -j "$jobs" --target ovenna-local-streamer
(cd "$linux_build" && cpack -G DEB -B "$PWD/packages" >/dev/null)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$linux_build/CPackConfig.cmake")
deb="ovenna-local-streamer_${version}_amd64.deb"
cp "$linux_build/packages/$deb" dist/
echo "dist/$deb"

echo "== the Windows installer and the portable zip"
# The configuration of scripts/test-windows.sh, so that both use one build.
windows_build=build-windows
source scripts/debian-packages.sh
source scripts/windows-deps.sh
windows_static_libraries "$windows_build"
cmake -S . -B "$windows_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows/toolchain.cmake \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1 >/dev/null
cmake --build "$windows_build" -j "$jobs" --target ovenna-local-streamer
program="$PWD/$windows_build/ovenna-local-streamer.exe"
x86_64-w64-mingw32-strip -o "$windows_build/packaged.exe" "$program"
setup="ovenna-local-streamer-$version-windows-setup.exe"
makensis -V2 -DVERSION="$version" -DPROGRAM="$PWD/$windows_build/packaged.exe" \
  -DWEB="$PWD/web" -DOUTFILE="$PWD/dist/$setup" packaging/installer.nsi
echo "dist/$setup"

portable="ovenna-local-streamer-$version-windows-portable"
staging="$windows_build/portable/$portable"
rm -rf "$windows_build/portable" "dist/$portable.zip"
mkdir -p "$staging"
cp "$windows_build/packaged.exe" "$staging/ovenna-local-streamer.exe"
cp -r web "$staging/web"
(cd "$windows_build/portable" && zip -q -r -X "$PWD/../../dist/$portable.zip" "$portable")
echo "dist/$portable.zip"
