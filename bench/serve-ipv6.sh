#!/usr/bin/env bash
# The cost of the IPv6 addresses in a scrape on this machine, at 4096 hosts
# (HOSTS) with ADDRS addresses each in the kernel's neighbour table of br-lan
# (default 4: two global, one ULA, one link-local; 16 384 entries), in a
# network namespace of its own: for `quorvane metrics` (listing, name files,
# the netlink dump, the text) the median wall and CPU time of ROUNDS runs;
# for quorvane serve the median time of a /metrics request that formats a
# reading's text (the first after a reading). Each without br-lan (no table:
# the outputs of a gateway without IPv6) and with the full table.
#
#   bench/serve-ipv6.sh QUORVANE [ROUNDS]     (as root)
set -euo pipefail
quorvane=$(realpath "$1")
rounds=${2:-9}
if [ "${QUORVANE_IN_NETNS:-}" != 1 ]; then
	[ "$(id -u)" = 0 ] || { echo "needs root, for a network namespace" >&2; exit 2; }
	QUORVANE_IN_NETNS=1 exec unshare --net "$0" "$quorvane" "$rounds"
fi
n=${HOSTS:-4096}
addrs=${ADDRS:-4}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
ip link set lo up

python3 - "$work" "$n" "$addrs" "$("$(dirname "$0")/../lab/listing-header.sh")" <<'PY'
import sys
work, n, addrs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
header = sys.argv[4] + "\n"
kinds = ["2001:db8:%x::%x", "2001:db8:%x::1:%x", "fd00:%x::%x", "fe80::%x:%x"]
with open(f"{work}/listing", "w") as f, open(f"{work}/neigh.batch", "w") as b:
    f.write(header)
    for i in range(1, n + 1):
        mac = "02:00:%02x:%02x:%02x:%02x" % (i >> 24 & 255, i >> 16 & 255, i >> 8 & 255, i & 255)
        f.write(f"{mac.upper()}  br-lan  0  1  {86400 + i}  0  {1000000 + i}  {1000 + i}  10  1  20  2  \n")
        for k in range(addrs):
            a = kinds[k % len(kinds)] % (i >> 16, i & 0xffff)
            b.write(f"neigh add {a} lladdr {mac} dev br-lan nud permanent\n")
PY

q() { "$quorvane" "$@" --proc "$work/listing" --arp /dev/null --ethers /dev/null --leases /dev/null \
	--aliases /dev/null; }
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

measure() { # LABEL
	python3 - "$quorvane" "$work" "$rounds" <<'PY' | sed "s/^/bench hosts $n table $1 /"
import os, statistics, subprocess, sys, time
quorvane, work, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
cmd = [quorvane, "metrics", "--proc", f"{work}/listing", "--arp", "/dev/null", "--ethers",
       "/dev/null", "--leases", "/dev/null", "--aliases", "/dev/null"]
wall, cpu = [], []
for _ in range(rounds):
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    wall.append((time.perf_counter() - t) * 1e3)
    cpu.append((ru.ru_utime + ru.ru_stime) * 1e3)
print(f"metrics_command_ms {statistics.median(wall):.1f} cpu_ms {statistics.median(cpu):.1f}", end=" ")
PY
	"$quorvane" serve --listen 127.0.0.1:"$port" --proc "$work/listing" --arp /dev/null --ethers /dev/null \
		--leases /dev/null --aliases /dev/null 2>"$work/serve.err" &
	pid=$!
	local _
	for _ in $(seq 100); do grep -q listening "$work/serve.err" && break; sleep 0.1; done
	python3 - "$port" "$rounds" <<'PY'
import statistics, sys, time, urllib.request
port, rounds = sys.argv[1], int(sys.argv[2])
base = f"http://127.0.0.1:{port}"
urllib.request.urlopen(base + "/metrics").read()
times = []
for _ in range(rounds):
    time.sleep(2.1)  # a new reading
    t = time.perf_counter()
    body = urllib.request.urlopen(base + "/metrics").read()
    times.append((time.perf_counter() - t) * 1e6)
series = body.count(b"\nquorvane_host_ipv6_info{")
print(f"metrics_bytes {len(body)} ipv6_series {series} get_us {statistics.median(times):.0f}")
PY
	kill -TERM "$pid"
	wait "$pid" || true
	pid=
}

measure none
ip link add br-lan type bridge
ip link set br-lan up
ip -6 -batch "$work/neigh.batch"
entries=$(ip -6 neigh show dev br-lan | wc -l)
measure "$entries"
