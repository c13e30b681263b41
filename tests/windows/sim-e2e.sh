#!/usr/bin/env bash
# Windows clients under Wine against a virtual terminal of the Linux
# simulator over loopback UDP:
#   sim-e2e.sh WINE_RUN PREFIX BIN_DIR TESSEL_SIM
# Exit 77 (skipped) when the simulator is not built.
set -uo pipefail
wine_run=$1 prefix=$2 bin=$3 sim=$4
if [ ! -x "$sim" ]; then
  echo "skipped: no simulator at $sim (build the release preset's tessel-sim)"
  exit 77
fi
key=00112233445566778899AABBCCDDEEFF
# Network searches go to port 3350; each run takes a random loopback address
# of its own, and another when the simulator cannot bind it (someone holds it).
dev_port=3350
dir=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  [ -n "$sim_pid" ] && wait "$sim_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  dev_ip=127.$((64 + RANDOM % 190)).$((RANDOM % 256)).$((2 + RANDOM % 250))
  NUV_LINK_KEY=$key "$sim" --address $dev_ip --port $dev_port --dir "$dir" --generate-records 3 --duration 240 \
    >"$dir/sim.log" 2>&1 &
  sim_pid=$!
  sleep 0.5
  kill -0 "$sim_pid" 2>/dev/null && break
  wait "$sim_pid" 2>/dev/null
  sim_pid=
done
[ -n "$sim_pid" ] || { echo "no free loopback address for the simulator"; cat "$dir/sim.log"; exit 1; }
server_port=$((20000 + RANDOM % 40000))
# The link server searches the simulated terminal's own address only.
export NUV_LINK_BROADCAST=off NUV_LINK_SEARCH=$dev_ip NUV_LINK_DISCOVERY_PORT=$dev_port
export NUV_SIM_SERVER_PORT=$server_port NUV_SIM_KEY=$key NUV_SIM_DEV_IP=$dev_ip NUV_SIM_DEV_PORT=$dev_port

status=0
run() {
  echo "== $*"
  NUV_WINE_TIMEOUT=120 "$wine_run" "$prefix" "$@" || { echo "FAILED: $*"; status=1; }
}
cd "$bin"
run regsvr32.exe /s NUV_link_api.dll
run sim_client_tests.exe --gtest_filter=SimCInterface.*
NUV_SIM_SERVER_PORT=$((server_port + 2)) run cscript.exe //nologo client.js terminal 127.0.0.1 $((server_port + 2)) \
  $key $dev_ip $dev_port
run sim_client_tests.exe --gtest_filter=SimLateBound.*
run regsvr32.exe /s /u NUV_link_api.dll
[ $status = 0 ] || { echo "-- simulator log"; tail -20 "$dir/sim.log"; }
exit $status
