#!/usr/bin/env bash
# The Windows build and its tests under Wine, on a Debian machine:
#   scripts/ci-windows.sh
# Installs what is missing (when run as root; idempotent), builds libsodium for
# mingw once into build/cache, builds the windows preset with warnings as
# errors and runs its tests in a private Wine prefix (build/windows/wineprefix).
# Every Wine run is bounded; the prefix's wineserver is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cache=$root/build/cache
prefix=$root/build/windows/wineprefix
export NUV_MINGW_CACHE=$cache
export WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY || true

step_start=$(date +%s)
step() {
  local now
  now=$(date +%s)
  echo "== $1 (+$((now - step_start)) s)"
}

stop_wine() {
  if [ -d "$prefix" ]; then WINEPREFIX=$prefix timeout 30 wineserver -k >/dev/null 2>&1 || true; fi
}
trap stop_wine EXIT

# 1. Packages.
step "packages"
packages=(cmake ninja-build pkg-config g++ libsodium-dev googletest g++-mingw-w64-i686 mingw-w64-tools wine wine32:i386
  autoconf automake libtool dpkg-dev libcli11-dev nlohmann-json3-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
    exit 2
  fi
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# 2. The system IDL files widl needs (from libwine-dev, unpacked, not installed:
# the package would pull in a 64-bit Wine).
mkdir -p "$cache"
if [ ! -f /usr/include/wine/wine/windows/oaidl.idl ] && [ ! -f "$cache/wine-idl/oaidl.idl" ]; then
  step "IDL files of libwine-dev"
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq libwine-dev >/dev/null 2>&1)
  dpkg-deb -x "$tmp"/libwine-dev_*.deb "$tmp/x"
  mkdir -p "$cache/wine-idl"
  cp "$tmp"/x/usr/include/wine/wine/windows/*.idl "$cache/wine-idl/"
  rm -rf "$tmp"
fi

# 3. libsodium for mingw, from Debian's source package.
step "libsodium"
./scripts/build-libsodium-mingw.sh "$cache"

jobs=$(nproc)

# 4. The Linux simulator that the Windows clients talk to: the release
# preset's when it is there, else a build of that program alone.
sim=$root/build/release/bin/tessel-sim
if [ ! -x "$sim" ]; then
  step "simulator (Linux)"
  cmake -S . -B build/windows-sim -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUV_BUILD_TESTS=OFF >/dev/null
  cmake --build build/windows-sim -j "$jobs" --target tessel-sim >/dev/null
  sim=$root/build/windows-sim/bin/tessel-sim
fi

# 5. Build and test.
step "configure"
cmake --preset windows -DNUV_WERROR=ON -DNUV_SIMULATOR="$sim" >/dev/null
step "build"
timeout 3600 cmake --build --preset windows -j "$jobs"
step "test"
# A Wine process now and then dies of a host-side SIGSEGV when many start at
# once (seen in ~1 of 400 test processes, in tests without threads as well);
# a failed test is run again, up to three times in all. A real fault fails
# every run.
timeout 3600 ctest --preset windows -j "$jobs" --repeat until-pass:3
# 6. The zip: built with CPack, then unpacked, registered and its samples run
# under Wine as a user would.
step "zip"
rm -f build/windows/NUV_link-*-win32.zip
(cd build/windows && cpack -G ZIP >/dev/null)
zip=$(ls "$root"/build/windows/NUV_link-*-win32.zip)
echo "$zip"
./tests/windows/zip-test.sh "$root/cmake/wine-run.sh" "$prefix" "$zip" "$sim"
step "done"
