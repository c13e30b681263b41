#!/usr/bin/env bash
# The Windows zip as a user meets it, under Wine: unpacked into a fresh
# folder, registered with its register.cmd, its JScript and VBScript samples
# run against a virtual terminal of the Linux simulator, unregistered with
# its unregister.cmd, which must leave no class behind.
#   zip-test.sh WINE_RUN PREFIX ZIP TESSEL_SIM
set -uo pipefail
wine_run=$1 prefix=$2 zip=$3 sim=$4
for f in "$zip" "$sim"; do
  [ -e "$f" ] || { echo "zip-test: missing $f" >&2; exit 2; }
done
dir=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; }
  rm -rf "$dir"
}
trap cleanup EXIT
(cd "$dir" && cmake -E tar xf "$zip") || { echo "zip-test: cannot unpack $zip" >&2; exit 1; }
top=$(find "$dir" -maxdepth 2 -name NUV_link_api.dll -printf '%h\n' | head -1)
status=0
for f in NUV_link_api.dll NUV_link_server.dll NUV_link_api.tlb register.cmd unregister.cmd README.txt \
  samples/sample.js samples/sample.vbs include/NUV_link_api.h include/NUV_link_server.h; do
  [ -f "$top/$f" ] || { echo "FAILED: the zip lacks $f"; status=1; }
done
[ $status = 0 ] || exit 1

# A key of our own, in a file as the samples want it; a terminal on an
# address of this test's own.
key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)
printf '%s\n' "$key" >"$dir/link.key"
dev_ip=127.0.$((80 + RANDOM % 40)).$((2 + RANDOM % 200))
dev_port=3350
NUV_LINK_KEY=$key "$sim" --address "$dev_ip" --port $dev_port --dir "$dir/sim" --duration 240 >"$dir/sim.log" 2>&1 &
sim_pid=$!
sleep 0.5
export NUV_LINK_BROADCAST=off NUV_LINK_SEARCH=$dev_ip NUV_LINK_DISCOVERY_PORT=$dev_port

run() {
  echo "== $*"
  (cd "$top" && NUV_WINE_TIMEOUT=120 "$wine_run" "$prefix" "$@") || { echo "FAILED: $*"; status=1; }
}
winpath() { echo "Z:${1//\//\\}"; }
free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

run cmd /c register.cmd
run cscript.exe //nologo samples\\sample.js 127.0.0.1 "$(free_port)" "$(winpath "$dir/link.key")" "$dev_ip" $dev_port
run cscript.exe //nologo samples\\sample.vbs 127.0.0.1 "$(free_port)" "$(winpath "$dir/link.key")" "$dev_ip" $dev_port
run cmd /c unregister.cmd
# Nothing of the class is left: creating it by name must now fail.
cat >"$dir/gone.js" <<'JS'
try { new ActiveXObject("NUV_link_api.Vanto_API"); WScript.Quit(1); } catch (e) { WScript.Quit(0); }
JS
run cscript.exe //nologo "$(winpath "$dir/gone.js")"
[ $status = 0 ] || { echo "-- simulator log"; tail -20 "$dir/sim.log"; }
exit $status
