#!/usr/bin/env bash
# Builds a static libsodium for 32-bit Windows from Debian's own source
# package, with the mingw-w64 toolchain, into a cache folder:
#   scripts/build-libsodium-mingw.sh [CACHE_DIR]   (default: build/cache)
# Result: CACHE_DIR/libsodium-mingw/{include,lib/libsodium.a,lib/pkgconfig}.
# Needs root the first time (a deb-src entry for the machine's own suite).
set -euo pipefail
cd "$(dirname "$0")/.."
cache=$(realpath -m "${1:-build/cache}")
prefix=$cache/libsodium-mingw
if [ -f "$prefix/lib/libsodium.a" ] && [ -f "$prefix/lib/pkgconfig/libsodium.pc" ]; then
  echo "libsodium for mingw: $prefix (cached)"
  exit 0
fi
host=i686-w64-mingw32
command -v $host-gcc-posix >/dev/null || { echo "missing $host-gcc-posix (apt-get install g++-mingw-w64-i686)" >&2; exit 2; }

# The source of the same libsodium the Linux build uses: a deb-src entry for
# the suites the machine's deb entries name.
if ! apt-get source --print-uris libsodium >/dev/null 2>&1; then
  if [ "$(id -u)" != 0 ]; then
    echo "no deb-src entry for libsodium; run as root once, or add one for your suite" >&2
    exit 2
  fi
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/nuv-deb-src.sources
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/nuv-deb-src.list
  fi
  apt-get update -qq
fi
# The Debian source ships configure.ac only: autoreconf makes the configure script.
need=()
command -v dpkg-source >/dev/null || need+=(dpkg-dev)
command -v autoreconf >/dev/null || need+=(autoconf)
command -v automake >/dev/null || need+=(automake)
command -v libtoolize >/dev/null || need+=(libtool)
if [ ${#need[@]} -gt 0 ]; then
  [ "$(id -u)" = 0 ] || { echo "missing packages: ${need[*]}" >&2; exit 2; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

work=$cache/libsodium-src
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && apt-get source -qq libsodium >/dev/null 2>&1)
src=$(find "$work" -maxdepth 1 -mindepth 1 -type d -name 'libsodium-*' | head -1)
[ -n "$src" ] || { echo "apt-get source libsodium gave no source folder" >&2; exit 1; }

cd "$src"
autoreconf -fi >autoreconf.log 2>&1 || { tail -30 autoreconf.log >&2; exit 1; }
./configure --host=$host CC=$host-gcc-posix --prefix="$prefix" --disable-shared --enable-static \
  --disable-dependency-tracking --enable-minimal=no --with-pic=no >configure.log 2>&1 \
  || { tail -30 configure.log >&2; exit 1; }
make -j"$(nproc)" >make.log 2>&1 || { tail -30 make.log >&2; exit 1; }
make install >install.log 2>&1 || { tail -30 install.log >&2; exit 1; }
rm -rf "$work"
echo "libsodium for mingw: $prefix"
