#!/bin/bash
# Runs inside the bare Debian 12 chroot of scripts/package-test, with the
# packages in /src, these scripts in /src/consumer and the Python package in
# /src/python.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
step() { echo "-- $*"; }

step "apt-get install ./*.deb"
apt-get update -qq
cd /src
apt-get install -y -qq ./*.deb >/tmp/apt.log 2>&1 || { tail -30 /tmp/apt.log; exit 1; }
dpkg-query -W -f='${Package} ${Version} ${Status}\n' libnuvlink0 libnuvlink-dev tessel

step "smoke test"
tessel --help >/dev/null
tessel-sim --help >/dev/null
[ -f /usr/share/man/man1/tessel.1.gz ] && [ -f /usr/share/man/man1/tessel-sim.1.gz ]
# The link server is where the API library looks for it: beside it.
api=$(realpath /usr/lib/libNUV_link_api.so.0)
[ -e "$(dirname "$api")/libNUV_link_server.so" ]
tessel demo >/tmp/demo.log 2>&1 || { cat /tmp/demo.log; exit 1; }
tail -1 /tmp/demo.log
# tessel-sim against tessel: a virtual terminal answers the tool.
key=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)
dev_ip=127.0.$((100 + RANDOM % 100)).$((2 + RANDOM % 250))
NUV_LINK_KEY=$key tessel-sim --address "$dev_ip" --dir /tmp/sim --duration 60 >/tmp/sim.log 2>&1 &
sim=$!
sleep 0.5
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
NUV_LINK_KEY=$key NUV_LINK_BROADCAST=off NUV_LINK_SEARCH=$dev_ip \
  tessel --server-ip 127.0.0.1 --port "$port" --device "$dev_ip" cmd-ret "echo packaged" | tee /tmp/cmd.log
grep -q packaged /tmp/cmd.log
kill $sim; wait $sim 2>/dev/null || true

step "consumer programs"
/src/consumer/consumer-test.sh /usr /tmp/consumers

step "pip install ./python (no network)"
cd /src
python3 -m pip install -q --no-index --break-system-packages ./python
cd /tmp
python3 -c 'import nuvlink; print(nuvlink.__file__, "->", nuvlink.library_path())'
python3 -c 'import nuvlink, sys; sys.exit(0 if "/src/" not in nuvlink.__file__ else 1)'

step "pytest against the installed package"
# The tests and the example outside the source folder, so that only the
# installed package can be imported.
rm -rf /tmp/py && mkdir /tmp/py && cp -r /src/python/tests /src/python/examples /tmp/py/
python3 -m pytest -q -p no:cacheprovider /tmp/py/tests

if dpkg-query -W tessel-collect >/dev/null 2>&1; then
  step "collector package"
  getent passwd nuv-collect
  [ -d /var/lib/nuv-collect ] && [ "$(stat -c %U /var/lib/nuv-collect)" = nuv-collect ]
  [ "$(stat -c '%a %U %G' /etc/nuv/collect.toml)" = "640 root nuv-collect" ]
  [ -f /usr/lib/systemd/system/tessel-collect.service ] || [ -f /lib/systemd/system/tessel-collect.service ]
  tessel-collect --help >/dev/null
  # The installed settings are the collector's own: with a site key in place
  # they pass its check, run as the service's user.
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F >/etc/nuv/site.key
  chown root:nuv-collect /etc/nuv/site.key && chmod 0640 /etc/nuv/site.key
  runuser -u nuv-collect -- tessel-collect --config /etc/nuv/collect.toml --check-config
  grep -q 'User=nuv-collect' /usr/lib/systemd/system/tessel-collect.service /lib/systemd/system/tessel-collect.service 2>/dev/null
  grep -q '^ExecStart=/usr/bin/tessel-collect --config /etc/nuv/collect.toml$' \
    /usr/lib/systemd/system/tessel-collect.service /lib/systemd/system/tessel-collect.service 2>/dev/null
fi

step "remove"
apt-get remove -y -qq tessel libnuvlink-dev libnuvlink0 >/dev/null
[ ! -e /usr/lib/libNUV_link_api.so.0 ]
echo "all package checks passed"
