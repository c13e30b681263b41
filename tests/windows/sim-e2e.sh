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
dev_ip=127.0.77.2
# Network searches go to port 3350; the address is this test's own.
dev_port=3350
server_port=$((27000 + RANDOM % 2000))
# The link server searches the simulated terminal's own address only.
export NUV_LINK_BROADCAST=off NUV_LINK_SEARCH=$dev_ip NUV_LINK_DISCOVERY_PORT=$dev_port
export NUV_SIM_SERVER_PORT=$server_port NUV_SIM_KEY=$key NUV_SIM_DEV_IP=$dev_ip NUV_SIM_DEV_PORT=$dev_port

dir=$(mktemp -d)
NUV_LINK_KEY=$key "$sim" --address $dev_ip --port $dev_port --dir "$dir" --generate-records 3 --duration 240 \
  >"$dir/sim.log" 2>&1 &
sim_pid=$!
cleanup() {
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
sleep 0.5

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
