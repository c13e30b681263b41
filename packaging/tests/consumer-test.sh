#!/usr/bin/env bash
# Builds the C consumer through pkg-config and the C++ consumer through
# find_package(NUVLink) against an installed NUV link, and runs both against
# a virtual terminal of tessel-sim:
#   consumer-test.sh PREFIX WORK_DIR
# PREFIX is the installed tree (/usr for the Debian packages); its
# bin/tessel-sim is the simulator. Everything is built in WORK_DIR.
set -euo pipefail
prefix=$(cd "$1" && pwd)
work=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)
sim=$prefix/bin/tessel-sim

pc_dir=
for d in "$prefix"/lib/pkgconfig "$prefix"/lib/*/pkgconfig; do
  [ -f "$d/nuvlink.pc" ] && { pc_dir=$d; break; }
done
[ -f "$pc_dir/nuvlink.pc" ] || { echo "consumer-test: no nuvlink.pc under $prefix" >&2; exit 1; }
export PKG_CONFIG_PATH=$pc_dir
libdir=$(pkg-config --variable=libdir nuvlink)
rpath=
[ "$prefix" = /usr ] || rpath=$libdir

echo "== C consumer through pkg-config ($(pkg-config --modversion nuvlink), libdir $libdir)"
rm -rf "$work/c" && cp -r "$here/consumer_c" "$work/c"
make -s -C "$work/c" NUV_RPATH="$rpath"
echo "== C++ consumer through find_package(NUVLink)"
cmake -S "$here/consumer_cxx" -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cxx" >/dev/null

# A key of this run's own; the terminal on an address of its own.
key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)
printf '%s\n' "$key" >"$work/link.key"
chmod 600 "$work/link.key"
dev_ip=127.0.$((100 + RANDOM % 100)).$((2 + RANDOM % 250))
dev_port=3350
export NUV_LINK_BROADCAST=off NUV_LINK_SEARCH=$dev_ip NUV_LINK_DISCOVERY_PORT=$dev_port
NUV_LINK_KEY=$key "$sim" --address "$dev_ip" --port $dev_port --dir "$work/sim" --duration 120 >"$work/sim.log" 2>&1 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null; wait $sim_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do grep -q running "$work/sim.log" && break; sleep 0.1; done

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
status=0
echo "== consumer_c"
"$work/c/consumer_c" "$(free_port)" "$work/link.key" "$dev_ip" $dev_port || status=1
echo "== consumer_cxx"
"$work/cxx/consumer_cxx" "$(free_port)" "$work/link.key" "$dev_ip" $dev_port || status=1
[ $status = 0 ] || { echo "-- simulator log"; tail -20 "$work/sim.log"; }
exit $status
