#!/usr/bin/env bash
# A site across network namespaces: simulated terminals, each in a network
# namespace of its own, on a Linux bridge with the host in another namespace;
# some of them behind a NAT. Every terminal's link is delayed with jitter
# (vde_switch + wirefilter between two taps) and loses packets (nftables).
# The host (site_host, on the C interface) finds the terminals by broadcast,
# links them, sends them commands, takes their records; it is then killed
# with SIGKILL and started again, and every terminal must be back within the
# bound with records flowing.
#
#   site_test.sh BIN_DIR        (BIN_DIR holds tessel-sim and site_host)
#
# Needs root. Where namespaces cannot be made it says so and exits 77, which
# CTest reports as skipped. Settings (environment): NUV_SITE_DIRECT (40),
# NUV_SITE_NAT (10), NUV_SITE_DELAY (wirefilter's MS+JITTER each way, 20+5),
# NUV_SITE_LOSS (percent each way, 5), NUV_SITE_RESTART_S (15),
# NUV_SITE_DOWN_MS (how long the host stays down, 0),
# NUV_SITE_KEEP=1 keeps the work folder (logs) after the run.
set -euo pipefail

BIN=${1:?usage: site_test.sh BIN_DIR}
BIN=$(cd "$BIN" && pwd)
N_DIRECT=${NUV_SITE_DIRECT:-40}
N_NAT=${NUV_SITE_NAT:-10}
DELAY=${NUV_SITE_DELAY:-20+5}
LOSS=${NUV_SITE_LOSS:-5}
RESTART_S=${NUV_SITE_RESTART_S:-15}
DOWN_MS=${NUV_SITE_DOWN_MS:-0}
RECORDS=4          # records each terminal holds when it starts
COMMANDS=4         # commands per terminal in each round
NAT_TIMEOUT_S=5    # the NAT forgets a UDP mapping idle this long
IDLE_MS=12000      # quiet time before the terminals behind the NAT are tried again
FIRST_ID=1001
N_ALL=$((N_DIRECT + N_NAT))
# Ports and addresses below are inside namespaces this run makes, which
# nothing else shares, so they cannot collide with another run.
HOST_PORT=5010
TERMINAL_PORT=3350

T0=$(date +%s%N)
elapsed() { echo $(( ($(date +%s%N) - T0) / 1000000 )); }
step() { printf '[site %6.1fs] %s\n' "$(awk "BEGIN{print $(elapsed)/1000}")" "$*"; }
fail() {
    printf '[site %6.1fs] FAIL: %s\n' "$(awk "BEGIN{print $(elapsed)/1000}")" "$*" >&2
    exit 1
}
skip() {
    echo "[site] SKIP: $*" >&2
    exit 77
}

[ "$(id -u)" = 0 ] || skip "needs root to make network namespaces"
for tool in ip nft vde_switch wirefilter; do
    command -v "$tool" >/dev/null ||
        fail "$tool is missing (Debian packages: iproute2 nftables vde-switch vde-wirefilter)"
done
for prog in tessel-sim site_host; do
    [ -x "$BIN/$prog" ] || fail "$BIN/$prog is missing (build the release preset)"
done
[ "$N_DIRECT" -ge 1 ] && [ "$N_DIRECT" -le 200 ] || fail "NUV_SITE_DIRECT wants 1..200"
[ "$N_NAT" -ge 0 ] && [ "$N_NAT" -le 40 ] || fail "NUV_SITE_NAT wants 0..40"
[[ $LOSS =~ ^[0-9]+$ ]] && [ "$LOSS" -le 100 ] || fail "NUV_SITE_LOSS wants a percentage 0..100"
[[ $DOWN_MS =~ ^[0-9]+$ ]] || fail "NUV_SITE_DOWN_MS wants milliseconds"
[[ $RESTART_S =~ ^[0-9]+$ ]] || fail "NUV_SITE_RESTART_S wants seconds"
[[ $DELAY =~ ^[0-9]+(\+[0-9]+)?$ ]] || fail "NUV_SITE_DELAY wants MS or MS+JITTER"

# Names: the namespaces are the only names outside this run's own namespaces,
# so they carry the pid and a random part; bridges, taps and veths live
# inside the switch namespace and need no suffix.
SUFFIX=$(printf '%x%04x' $$ $RANDOM)
NS_SW=nuvsite-$SUFFIX-sw
NS_HOST=nuvsite-$SUFFIX-host
NS_NAT=nuvsite-$SUFFIX-nat
ns_term() { echo "nuvsite-$SUFFIX-t$1"; }
NAMESPACES=()
WORK=$(mktemp -d /tmp/nuv-site.XXXXXX)

cleanup() {
    local rc=$?
    set +e
    [ -n "${WATCHDOG:-}" ] && kill "$WATCHDOG" 2>/dev/null
    # Every process this run started lives in one of its namespaces: the
    # terminals, the hosts, the switches and filters (and their sleep).
    local pids=()
    for ns in "${NAMESPACES[@]}"; do
        for p in $(ip netns pids "$ns" 2>/dev/null); do pids+=("$p"); done
    done
    if [ ${#pids[@]} -gt 0 ]; then
        kill -TERM "${pids[@]}" 2>/dev/null
        for _ in $(seq 30); do
            local alive=0
            for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
            [ $alive = 0 ] && break
            sleep 0.1
        done
        kill -KILL "${pids[@]}" 2>/dev/null
    fi
    for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null; done
    if [ "$rc" != 0 ] && [ "$rc" != 77 ]; then
        for f in "$WORK"/host1.err "$WORK"/host2.err; do
            [ -s "$f" ] && { echo "--- $f"; tail -n 20 "$f"; }
        done
        for f in "$WORK"/host1.out "$WORK"/host2.out; do
            [ -s "$f" ] && { echo "--- $f (last lines)"; grep -v '^record ' "$f" | tail -n 25; }
        done
    fi
    if [ "${NUV_SITE_KEEP:-0}" = 1 ]; then
        echo "[site] logs kept in $WORK"
    else
        rm -rf "$WORK"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'echo "[site] FAIL: stopped (signal, or the run took more than ${BUDGET_S} s)" >&2; exit 1' INT TERM
# A bound on the whole run, below CTest's time-out, so the clean-up above
# still runs when something hangs.
BUDGET_S=${NUV_SITE_BUDGET_S:-240}
(
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    sleep "$BUDGET_S" &
    nap=$!
    wait "$nap" && kill -TERM $$
) 2>/dev/null &
WATCHDOG=$!

add_ns() {
    ip netns add "$1" || return 1
    NAMESPACES+=("$1")
    ip -n "$1" link set lo up
}

# Polls until the command succeeds or the time is up; the caller says what failed.
wait_until() {
    local limit_ms=$1
    shift
    local until=$(( $(elapsed) + limit_ms ))
    while ! "$@"; do
        [ "$(elapsed)" -lt "$until" ] || return 1
        sleep 0.1
    done
}

add_ns "$NS_SW" 2>"$WORK/netns.err" || skip "cannot make a network namespace here: $(head -n 1 "$WORK/netns.err")"

# Addresses. The site LAN is 10.R.0.0/16 (host .0.1, NAT router .0.254,
# terminals from .1.1); the LAN behind the NAT is 192.168.R.0/24.
R=$(( RANDOM % 200 + 20 ))
LAN=10.$R
HOST_IP=$LAN.0.1
NAT_OUT_IP=$LAN.0.254
INNER=192.168.$R
NAT_IN_IP=$INNER.1
BROADCAST=$LAN.255.255
HOST_MAC=02:4e:00:00:00:01
NAT_OUT_MAC=02:4e:00:00:00:fe
NAT_IN_MAC=02:4e:00:00:01:01
term_id() { echo $((FIRST_ID + $1 - 1)); }
term_ip() {  # terminal i (1-based): direct ones on the site LAN, the rest behind the NAT
    local i=$1
    if [ "$i" -le "$N_DIRECT" ]; then
        echo "$LAN.$((1 + (i - 1) / 200)).$(((i - 1) % 200 + 1))"
    else
        echo "$INNER.$((10 + i - N_DIRECT))"
    fi
}
term_mac() { printf '02:4e:10:00:%02x:%02x' $(($1 >> 8)) $(($1 & 255)); }

step "setting up: $N_DIRECT terminals on the bridge, $N_NAT behind a NAT, delay $DELAY ms and $LOSS% loss each way on every terminal's link"
for ns in "$NS_HOST" $( [ "$N_NAT" -gt 0 ] && echo "$NS_NAT" ); do add_ns "$ns"; done
for i in $(seq "$N_ALL"); do add_ns "$(ns_term "$i")"; done

# The switch namespace: br0 is the site LAN, brn the LAN behind the NAT.
{
    echo "link add br0 type bridge"
    echo "link set br0 up"
    echo "link add brn type bridge"
    echo "link set brn up"
} >"$WORK/sw.batch"
ip -n "$NS_SW" -b "$WORK/sw.batch"

# The host and the NAT router hang on br0 directly, with no delay of their own.
ip link add h0 netns "$NS_SW" type veth peer name eth0 netns "$NS_HOST"
ip -n "$NS_SW" link set h0 master br0 up
ip -n "$NS_HOST" link set eth0 address $HOST_MAC
ip -n "$NS_HOST" addr add $HOST_IP/16 dev eth0
ip -n "$NS_HOST" link set eth0 up
if [ "$N_NAT" -gt 0 ]; then
    ip link add n0 netns "$NS_SW" type veth peer name eth0 netns "$NS_NAT"
    ip link add n1 netns "$NS_SW" type veth peer name eth1 netns "$NS_NAT"
    ip -n "$NS_SW" link set n0 master br0 up
    ip -n "$NS_SW" link set n1 master brn up
    ip -n "$NS_NAT" link set eth0 address $NAT_OUT_MAC
    ip -n "$NS_NAT" link set eth1 address $NAT_IN_MAC
    ip -n "$NS_NAT" addr add $NAT_OUT_IP/16 dev eth0
    ip -n "$NS_NAT" addr add $NAT_IN_IP/24 dev eth1
    ip -n "$NS_NAT" link set eth0 up
    ip -n "$NS_NAT" link set eth1 up
    ip -n "$NS_NAT" neigh replace $HOST_IP lladdr $HOST_MAC dev eth0 nud permanent
    ip -n "$NS_HOST" neigh replace $NAT_OUT_IP lladdr $NAT_OUT_MAC dev eth0 nud permanent
    # Masquerade out of eth0, each new mapping on a random port (so a mapping
    # that expired and came back shows as another port); from outside only
    # what belongs to a mapping gets in, as on a real NAT router.
    ip netns exec "$NS_NAT" nft -f - <<EOF
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat;
    oifname "eth0" masquerade fully-random
  }
}
table inet guard {
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "eth1" oifname "eth0" accept
  }
}
EOF
    ip netns exec "$NS_NAT" sh -c "echo 1 >/proc/sys/net/ipv4/ip_forward &&
        echo $NAT_TIMEOUT_S >/proc/sys/net/netfilter/nf_conntrack_udp_timeout &&
        echo $NAT_TIMEOUT_S >/proc/sys/net/netfilter/nf_conntrack_udp_timeout_stream"
fi

# Each terminal: a veth into the switch namespace, where a bridge of its own
# joins it to tap a<i>; vde_switch (a hub) holds a<i>, and wirefilter carries
# the frames between that hub and tap b<i>, delayed both ways; b<i> is on the
# LAN bridge. Loss is dropped by nftables in the terminal's namespace, in
# both directions.
: >"$WORK/sw.batch"
: >"$WORK/root.batch"
for i in $(seq "$N_ALL"); do
    echo "link add v$i netns $NS_SW type veth peer name eth0 netns $(ns_term "$i")" >>"$WORK/root.batch"
    lan=br0
    [ "$i" -gt "$N_DIRECT" ] && lan=brn
    {
        echo "link add d$i type bridge"
        echo "link set d$i up"
        echo "tuntap add a$i mode tap"
        echo "tuntap add b$i mode tap"
        echo "link set v$i master d$i up"
        echo "link set a$i master d$i up"
        echo "link set b$i master $lan up"
    } >>"$WORK/sw.batch"
done
ip -b "$WORK/root.batch"
ip -n "$NS_SW" -b "$WORK/sw.batch"

mkdir -p "$WORK/vde" "$WORK/log" "$WORK/files" "$WORK/in"
for i in $(seq "$N_ALL"); do
    ns=$(ns_term "$i")
    ip=$(term_ip "$i")
    mac=$(term_mac "$i")
    {
        echo "link set eth0 address $mac"
        if [ "$i" -le "$N_DIRECT" ]; then
            echo "addr add $ip/16 dev eth0"
            echo "link set eth0 up"
            echo "neigh replace $HOST_IP lladdr $HOST_MAC dev eth0 nud permanent"
        else
            echo "addr add $ip/24 dev eth0"
            echo "link set eth0 up"
            echo "route add default via $NAT_IN_IP"
            echo "neigh replace $NAT_IN_IP lladdr $NAT_IN_MAC dev eth0 nud permanent"
        fi
    } >"$WORK/t.batch"
    ip -n "$ns" -b "$WORK/t.batch"
    if [ "$i" -le "$N_DIRECT" ]; then
        echo "neigh replace $ip lladdr $mac dev eth0 nud permanent" >>"$WORK/host.batch"
    else
        echo "neigh replace $ip lladdr $mac dev eth1 nud permanent" >>"$WORK/nat.batch"
    fi
    ip netns exec "$ns" nft -f - <<EOF
table inet loss {
  chain input {
    type filter hook input priority filter;
    meta l4proto udp counter
    meta l4proto udp numgen random mod 100 < $LOSS counter drop
  }
  chain output {
    type filter hook output priority filter;
    meta l4proto udp counter
    meta l4proto udp numgen random mod 100 < $LOSS counter drop
  }
}
EOF
    ip netns exec "$NS_SW" vde_switch --daemon --hub --tap "a$i" --sock "$WORK/vde/$i" \
        </dev/null >"$WORK/log/vde-$i.log" 2>&1
    ip netns exec "$NS_SW" setsid -f sh -c "sleep infinity | wirefilter -v $WORK/vde/$i:tap://b$i -d $DELAY" \
        </dev/null >"$WORK/log/wirefilter-$i.log" 2>&1
done
ip -n "$NS_HOST" -b "$WORK/host.batch"
[ -s "$WORK/nat.batch" ] && ip -n "$NS_NAT" -b "$WORK/nat.batch"
step "network ready: $((${#NAMESPACES[@]})) namespaces, broadcast $BROADCAST"

# The link key: random for this run, handed over in the environment only.
NUV_LINK_KEY=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F)
export NUV_LINK_KEY
for k in $(seq "$RECORDS"); do echo "before-$k"; done >"$WORK/records.txt"

# Where the tools can provision a terminal's own key, each terminal gets only
# its own, as on a real site; otherwise each derives it from the site key.
mkdir -p "$WORK/keys"
chmod 700 "$WORK/keys"
OWN_KEYS=0
if "$BIN/tessel-sim" --help | grep -q -- --terminal-key-file &&
    "$BIN/tessel" key derive --dev-id "$FIRST_ID" --out "$WORK/keys/probe" >/dev/null 2>&1 &&
    [ -s "$WORK/keys/probe" ]; then
    OWN_KEYS=1
    for i in $(seq "$N_ALL"); do
        id=$(term_id "$i")
        "$BIN/tessel" key derive --dev-id "$id" --out "$WORK/keys/$id" >/dev/null ||
            fail "tessel key derive --dev-id $id failed"
    done
    step "each terminal holds only its own key (tessel key derive)"
else
    step "the terminals derive their own keys from the site key (no tessel key derive here)"
fi

# The terminals. Each reads "record ID TEXT" lines from its own FIFO, opened
# read-write so it never sees an end of input while the script writes to it.
for i in $(seq "$N_ALL"); do
    id=$(term_id "$i")
    server=()
    [ "$i" -gt "$N_DIRECT" ] && server=(--server "$HOST_IP:$HOST_PORT")
    keys=()
    [ $OWN_KEYS = 1 ] && keys=(--terminal-key-file "$WORK/keys/$id")
    mkfifo "$WORK/in/$id"
    ip netns exec "$(ns_term "$i")" env ${keys[0]:+-u NUV_LINK_KEY} "$BIN/tessel-sim" "${keys[@]}" --dev-id "$id" --address "$(term_ip "$i")" --listen-any \
        --port $TERMINAL_PORT "${server[@]}" --dir "$WORK/files" --records "$WORK/records.txt" --stdin \
        --duration 600 <>"$WORK/in/$id" >"$WORK/log/sim-$id.log" 2>&1 &
done
started() { [ "$(grep -l 'running' "$WORK"/log/sim-*.log 2>/dev/null | wc -l)" -ge "$N_ALL" ]; }
wait_until 20000 started || fail "not every tessel-sim started: $(grep -h 'tessel-sim:' "$WORK"/log/sim-*.log | grep -v running | head -n 3)"
step "$N_ALL terminals running"

host_pid=
start_host() {  # start_host OUTPUT_NAME ARGS...
    local name=$1
    shift
    ip netns exec "$NS_HOST" env NUV_LINK_BROADCAST="$BROADCAST" "$BIN/site_host" --bind $HOST_IP \
        --port $HOST_PORT --expect "$N_ALL" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" &
    host_pid=$!
}
has() { grep -q "$1" "$WORK/$2.out" 2>/dev/null; }
host_alive() { kill -0 "$host_pid" 2>/dev/null || fail "the host exited early: $(tail -n 3 "$WORK/$1.err")"; }
field() {  # field NAME LINE: the value of NAME=... in LINE
    sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"
}

step "host started: broadcast search, connect the ones found, wait for the ones behind the NAT"
start_host host1 --search-expect "$N_DIRECT" --commands $COMMANDS --idle-ms $IDLE_MS \
    --idle-from "$(term_id $((N_DIRECT + 1)))" --idle-count "$N_NAT" --link-ms 40000
wait_until 30000 has '^search ' host1 || { host_alive host1; fail "no search result within 30 s"; }
line=$(grep '^search ' "$WORK/host1.out")
found=$(field found "$line")
step "search: $found of $N_DIRECT found in $(field rounds "$line") broadcast round(s), $(field ms "$line") ms"
# Exactly the terminals on the bridge, each at its own address: the ones
# behind the NAT cannot hear a broadcast on the site LAN.
for i in $(seq "$N_DIRECT"); do
    grep -q "^found dev=$(term_id "$i") ip=$(term_ip "$i") " "$WORK/host1.out" ||
        fail "the broadcast search did not find terminal $(term_id "$i") at $(term_ip "$i") ($found of $N_DIRECT found)"
done
[ "$found" = "$N_DIRECT" ] || fail "the search found $found terminals, the bridge holds $N_DIRECT"

wait_until 60000 has '^all-linked \|^link-timeout ' host1 || { host_alive host1; fail "linking never ended"; }
line=$(grep '^all-linked \|^link-timeout ' "$WORK/host1.out")
if [[ $line == link-timeout* ]]; then
    missing=()
    for i in $(seq "$N_ALL"); do has "^linked dev=$(term_id "$i") " host1 || missing+=("$(term_id "$i")"); done
    fail "only $(field count "$line") of $N_ALL terminals linked (missing: ${missing[*]}); $(grep -c '^connect-failed' "$WORK/host1.out") connect(s) failed"
fi
LINK_MS=$(( $(field ms "$line") - $(field ms "$(grep '^ready ' "$WORK/host1.out")") ))
CONNECT_MS=$(( $(field ms "$line") - $(field ms "$(grep '^phase name=connect ' "$WORK/host1.out")") ))
step "all $N_ALL terminals linked $LINK_MS ms after the host started, search included ($CONNECT_MS ms after the search)"

wait_until 120000 has '^cmd-summary group=all ' host1 || { host_alive host1; fail "the first command round never ended"; }
line=$(grep '^cmd-summary group=all ' "$WORK/host1.out")
step "commands to all: $(field ok "$line") of $(field of "$line") answered ($(field first_ok "$line") at the first call, $(field calls "$line") calls), round trip p50 $(field p50_us "$line") us, p99 $(field p99_us "$line") us, max $(field max_us "$line") us"
[ "$(field ok "$line")" = "$(field of "$line")" ] ||
    fail "commands went unanswered: $(grep '^cmd-failed group=all' "$WORK/host1.out" | head -n 5 | tr '\n' ';')"
# The rig itself: a round trip crosses the delay twice, so the median must be
# at least twice the smallest delay, or the filters are not in the path.
if [[ $DELAY =~ ^([0-9]+)(\+([0-9]+))?$ ]]; then
    least_us=$(( 2 * (BASH_REMATCH[1] - ${BASH_REMATCH[3]:-0}) * 1000 ))
    [ "$(field p50_us "$line")" -ge "$least_us" ] ||
        fail "command round trips (p50 $(field p50_us "$line") us) are shorter than the links' delay allows ($least_us us)"
fi

# The NAT's UDP mappings to the host, one line each: inner address:port > outer port.
nat_mappings() {
    ip netns exec "$NS_NAT" cat /proc/net/nf_conntrack |
        sed -n "s/.* src=\([0-9.]*\) dst=[0-9.]* sport=\([0-9]*\) dport=$HOST_PORT src=[0-9.]* dst=[0-9.]* sport=[0-9]* dport=\([0-9]*\) .*/\1:\2 > \3/p" |
        sort
}

if [ "$N_NAT" -gt 0 ]; then
    wait_until 10000 has '^phase name=idle ' host1 || fail "the host never went idle"
    nat_mappings >"$WORK/nat-before-idle"
    step "idle $IDLE_MS ms (the NAT forgets a mapping idle for ${NAT_TIMEOUT_S} s), then commands to the $N_NAT terminals behind it"
    wait_until $((IDLE_MS + 60000)) has '^cmd-summary group=idle ' host1 || { host_alive host1; fail "the round after the idle time never ended"; }
    offline=$(grep -c '^online dev=[0-9]* online=0' "$WORK/host1.out" || true)
    [ "$offline" = 0 ] || fail "$offline terminal(s) behind the NAT went offline while idle: $(grep 'online=0' "$WORK/host1.out" | tr '\n' ';')"
    line=$(grep '^cmd-summary group=idle ' "$WORK/host1.out")
    NAT_CMDS="$(field ok "$line") of $(field of "$line") ($(field first_ok "$line") at the first call)"
    NAT_P50=$(field p50_us "$line")
    step "commands through the NAT after the idle time: $NAT_CMDS answered, round trip p50 $NAT_P50 us, p99 $(field p99_us "$line") us"
    [ "$(field ok "$line")" = "$(field of "$line")" ] ||
        fail "commands through the NAT went unanswered: $(grep '^cmd-failed group=idle' "$WORK/host1.out" | head -n 5 | tr '\n' ';')"
    # Through the keep-alive, every mapping outlived the idle time: the same
    # ports before and after it, one per terminal behind the NAT.
    nat_mappings >"$WORK/nat-after-idle"
    mappings=$(wc -l <"$WORK/nat-after-idle")
    [ "$mappings" = "$N_NAT" ] && [ "$(wc -l <"$WORK/nat-before-idle")" = "$N_NAT" ] ||
        fail "the NAT holds $(wc -l <"$WORK/nat-before-idle") mapping(s) before the idle time and $mappings after it, want $N_NAT: $(tr '\n' ';' <"$WORK/nat-after-idle")"
    cmp -s "$WORK/nat-before-idle" "$WORK/nat-after-idle" ||
        fail "NAT mappings changed while idle (a mapping expired): before $(tr '\n' ';' <"$WORK/nat-before-idle") after $(tr '\n' ';' <"$WORK/nat-after-idle")"
    step "the NAT holds $mappings UDP mappings to the host, the same ports before and after the idle time"
    relinks=$(grep -c '^relinked ' "$WORK/host1.out" || true)
    step "links made again during the run: $relinks"
    # Staying linked means the first link lasted: a terminal behind the NAT
    # that had to link again lost its link (or its mapping) on the way.
    for i in $(seq $((N_DIRECT + 1)) "$N_ALL"); do
        ! has "^relinked dev=$(term_id "$i") " host1 ||
            fail "terminal $(term_id "$i") behind the NAT had to link again: $(grep "^relinked dev=$(term_id "$i") " "$WORK/host1.out" | head -n 1)"
    done
fi

records_in() {  # records_in NAME TAG...: every terminal delivered every TAG
    local name=$1
    shift
    local want=$((N_ALL * $#)) have
    have=$(grep '^record ' "$WORK/$name.out" | sed -n 's/^record dev=\([0-9]*\) .* line=\(.*\)$/\1 \2/p' |
        sort -u | grep -c -E " ($(IFS='|'; echo "$*"))$" || true)
    [ "$have" -ge "$want" ]
}
tags=()
for k in $(seq "$RECORDS"); do tags+=("before-$k"); done
wait_until 60000 records_in host1 "${tags[@]}" || fail "not every record reached the host: $(grep -c '^record ' "$WORK/host1.out") line(s) of $((N_ALL * RECORDS))"
step "all $((N_ALL * RECORDS)) records taken and acknowledged"

# What the loss rules saw: per rule, the first counter is every UDP datagram,
# the second the ones dropped.
seen=0 dropped=0
for i in $(seq "$N_ALL"); do
    mapfile -t n < <(ip netns exec "$(ns_term "$i")" nft list table inet loss |
        sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
    [ ${#n[@]} = 4 ] || fail "cannot read the loss counters of terminal $(term_id "$i")"
    seen=$((seen + n[0] + n[2]))
    dropped=$((dropped + n[1] + n[3]))
done
[ "$LOSS" = 0 ] || [ "$dropped" -gt 0 ] || fail "the loss rules dropped nothing: they are not in the path"
step "the loss rules dropped $dropped of $seen datagrams ($(awk "BEGIN{printf \"%.1f\", 100*$dropped/($seen?$seen:1)}")%)"

step "killing the host (SIGKILL) and starting it again"
kill -KILL "$host_pid"
wait "$host_pid" 2>/dev/null || true
[ "$DOWN_MS" -gt 0 ] && sleep "$(awk "BEGIN{print $DOWN_MS/1000}")"
return_ns=$(date +%s%N)
start_host host2 --follow --link-ms $((RESTART_S * 1000 + 5000))
start_gap_ms=$(( ($(date +%s%N) - return_ns) / 1000000 ))
wait_until $((RESTART_S * 1000 + 15000)) has '^all-linked \|^link-timeout ' host2 || { host_alive host2; fail "the restarted host never finished waiting"; }
line=$(grep '^all-linked \|^link-timeout ' "$WORK/host2.out")
if [[ $line == link-timeout* ]]; then
    missing=()
    for i in $(seq "$N_ALL"); do has "^linked dev=$(term_id "$i") " host2 || missing+=("$(term_id "$i")"); done
    fail "after the host restart only $(field count "$line") of $N_ALL terminals linked again within $((RESTART_S + 5)) s (missing: ${missing[*]:0:12}${missing[12]:+ ...})"
fi
BACK_MS=$(( $(field ms "$line") + start_gap_ms ))
step "every terminal back $BACK_MS ms after the host returned ($DOWN_MS ms after it was killed)"
[ "$BACK_MS" -le $((RESTART_S * 1000)) ] || fail "terminals came back after $BACK_MS ms, more than ${RESTART_S} s"

for i in $(seq "$N_ALL"); do
    id=$(term_id "$i")
    echo "record $id after-restart-$id" >"$WORK/in/$id"
done
after() {
    local n
    n=$(grep -c '^record dev=\([0-9]*\) .* line=after-restart-\1$' "$WORK/host2.out" || true)
    [ "$n" -ge "$N_ALL" ]
}
wait_until 30000 after || fail "records after the restart: $(grep -c 'line=after-restart-' "$WORK/host2.out" || true) of $N_ALL reached the host"
step "records flow after the restart: all $N_ALL new records taken"

kill -TERM "$host_pid"
wait "$host_pid" 2>/dev/null || true

echo "site figures: link $N_ALL terminals ${LINK_MS} ms (${CONNECT_MS} ms after the search); commands through the NAT ${NAT_CMDS:-none} (p50 ${NAT_P50:-0} us); back after a host restart ${BACK_MS} ms; delay $DELAY ms, loss $LOSS% each way"
step "passed"
