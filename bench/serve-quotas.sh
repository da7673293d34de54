#!/usr/bin/env bash
# quorvane serve with and without --quotas on this machine: at 256 and 4096
# hosts, each with an hour row for every hour of the period so far in the
# history, serve's resident memory after every endpoint was fetched, and
# the median time of a /metrics request that formats a reading's text
# (the first after a reading) over ROUNDS readings.
#
#   bench/serve-quotas.sh QUORVANE [ROUNDS]
#
# Goals: RSS at 256 hosts with quotas <= 8 MiB; /metrics at 4096 hosts with
# quotas <= 1.5 x without.
set -euo pipefail
quorvane=$1
rounds=${2:-9}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

PYTHONPATH="$(dirname "$0")/../tests/support" \
	python3 - "$work" "$("$(dirname "$0")/../lab/listing-header.sh")" <<'PY'
import sys, time
import history_schema
work = sys.argv[1]
header = sys.argv[2] + "\n"
now = int(time.time())
lt = time.localtime(now)
first = int(time.mktime((lt.tm_year, lt.tm_mon, 1, 0, 0, 0, 0, 0, -1)))
for n in (256, 4096):
    macs = ["02:00:%02X:%02X:%02X:%02X" % (i >> 24 & 255, i >> 16 & 255, i >> 8 & 255, i & 255)
            for i in range(1, n + 1)]
    with open(f"{work}/listing-{n}", "w") as f:
        f.write(header)
        for i, m in enumerate(macs):
            f.write(f"{m}  br-lan  0  1  {86400 + i}  0  {1000000 + i}  {1000 + i}  10  1  20  2  \n")
    db = history_schema.create(f"{work}/history-{n}.db")
    db.executemany("INSERT INTO hourly VALUES (?, ?, ?, ?)",
                   ((m, h, 5000, 500) for m in macs for h in range(first, now - 3600, 3600)))
    db.commit()
    db.close()
    with open(f"{work}/quotas-{n}", "w") as f:
        f.write("default 100G\n")
        for m in macs[::4]:
            f.write(f"{m} 20G\n")
PY

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
measure() { # N QUOTA-ARGS...
	local n=$1
	shift
	"$quorvane" serve --listen 127.0.0.1:"$port" --db "$work/history-$n.db" --proc "$work/listing-$n" \
		--arp /dev/null --ethers /dev/null --leases /dev/null --aliases /dev/null "$@" 2>"$work/serve.err" &
	pid=$!
	local _
	for _ in $(seq 100); do grep -q listening "$work/serve.err" && break; sleep 0.1; done
	python3 - "$port" "$pid" "$rounds" "$n" "${1:+quotas}" <<'PY'
import statistics, sys, time, urllib.request
port, pid, rounds, n, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5] or "none"
base = f"http://127.0.0.1:{port}"
for u in ["/", "/app.js", "/api/hosts", "/api/recent", "/api/usage", "/api/quotas", "/metrics"]:
    urllib.request.urlopen(base + u).read()
rss = [l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS")][0]
times = []
for _ in range(rounds):
    time.sleep(2.1)  # a new reading
    t = time.perf_counter()
    body = urllib.request.urlopen(base + "/metrics").read()
    times.append((time.perf_counter() - t) * 1e6)
print(f"bench hosts {n} quotas {mode} rss_kib {rss} metrics_bytes {len(body)} get_us {statistics.median(times):.0f}")
PY
	kill -TERM "$pid"
	wait "$pid"
	pid=
}
for n in ${HOSTS:-256 4096}; do
	measure "$n"
	measure "$n" --quotas "$work/quotas-$n"
done
