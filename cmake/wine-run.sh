#!/usr/bin/env bash
# Runs a Windows program under Wine in the build's own prefix:
#   wine-run.sh PREFIX_DIR PROGRAM [ARGS...]
# The prefix is created on first use (serialised by a lock file, since CTest
# runs tests in parallel). Every run is bounded by NUV_WINE_TIMEOUT seconds.
set -euo pipefail
prefix=$1
shift
export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win32
# No Mono or Gecko downloads, no display needed for console programs.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY || true
mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    timeout 300 wineboot -i >/dev/null 2>&1 || { echo "wine-run: wineboot failed for $prefix" >&2; exit 1; }
    timeout 60 wineserver -w || true
  fi
) 9>"$prefix.lock"
exec timeout --kill-after=10 "${NUV_WINE_TIMEOUT:-600}" wine "$@"
