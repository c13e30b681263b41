#!/usr/bin/env bash
# The installed tree works wherever it is put: installs the build into a
# folder, moves the folder, then runs the tools from there (their RPATH is
# relative to themselves), builds and runs the consumer programs against it,
# and runs tessel demo.
#   install-test.sh BUILD_DIR WORK_DIR
set -euo pipefail
build=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/first" >/dev/null
mv "$work/first" "$work/moved"
tree=$work/moved

for f in lib/libNUV_link_api.so.0 lib/libNUV_link_server.so lib/pkgconfig/nuvlink.pc lib/cmake/NUVLink/NUVLinkConfig.cmake \
  include/NUV_link_api.h share/man/man1/tessel.1.gz; do
  [ -e "$tree/$f" ] || { echo "install-test: $f is missing" >&2; exit 1; }
done
# The tool takes its library from the moved tree, not from the build.
resolved=$(realpath -m "$(ldd "$tree/bin/tessel" | awk '/libNUV_link_api/ {print $3}')")
case $resolved in
  "$tree"/lib/*) echo "tessel uses $resolved" ;;
  *) echo "install-test: tessel resolves libNUV_link_api to '$resolved', not inside $tree" >&2; exit 1 ;;
esac
"$tree/bin/tessel" --help >/dev/null
"$tree/bin/tessel-sim" --help >/dev/null
"$tree/bin/tessel" demo >"$work/demo.log" 2>&1 || { tail -20 "$work/demo.log"; exit 1; }
tail -1 "$work/demo.log"
"$here/consumer-test.sh" "$tree" "$work/consumers"
