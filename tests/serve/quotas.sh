#!/usr/bin/env bash
# quorvane serve --quotas over the demo gateway: a bad quota file stops it
# at start with FILE:LINE; /metrics (promtool-clean where promtool is
# installed) and /api/quotas give the same period use; SIGHUP with a bad
# file keeps the quotas in force, with a good one applies it; after exit,
# quorvane usage --quotas gives the history's own figure to the byte and
# says how old it is.
# Usage: quotas.sh QUORVANE BUILD-DIR QUORVANE-SIM. Exit 77 (skipped)
# without python3.
set -euo pipefail
quorvane=$1
# shellcheck disable=SC2034 # lib.sh runs it
sim=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/serve/lib.sh
. "$here/lib.sh"
desktop=02:00:00:00:00:10

start_gateway
printf 'default 100G\n%s 20 G\n' "$desktop" >"$work/bad.conf"
status=0
timeout 10 "$quorvane" serve --listen 127.0.0.1:"$(free_port)" --db "$work/h.db" --proc "$work/gw/quorvane" \
	--aliases /dev/null --quotas "$work/bad.conf" 2>"$work/bad.err" || status=$?
if [ "$status" -ne 1 ] || ! grep -q "^quorvane: $work/bad.conf:2: \"G\" is not a limit" "$work/bad.err"; then
	echo "a bad quota file at start: exit $status,"; cat "$work/bad.err"; exit 1
fi

printf '# host limit\ndefault 100G\n%s 1k\nnobody-yet 1G\n' "$desktop" >"$work/q.conf"
start_serve --db "$work/h.db" --commit-interval 1 --quotas "$work/q.conf" --month-start 3
grep -q "q.conf:4: no name source knows nobody-yet yet" "$work/serve.err" ||
	{ echo "no warning for a name nobody knows:"; cat "$work/serve.err"; exit 1; }
sleep 5

get() { python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' "http://127.0.0.1:$port$1"; }
metric() { grep "^$1" "$work/metrics" | awk '{print $2}'; }
# The metrics and the API from one reading: the metrics twice the same.
for _ in 1 2 3 4 5; do
	get /metrics >"$work/metrics"
	get /api/quotas >"$work/quotas.json"
	get /metrics >"$work/metrics2"
	cmp -s "$work/metrics" "$work/metrics2" && break
done
if command -v promtool >/dev/null; then promtool check metrics <"$work/metrics"; fi
python3 - "$work/metrics" "$work/quotas.json" "$desktop" <<'PY'
import json, sys, time
metrics = {}
for line in open(sys.argv[1]):
    if line.startswith("quorvane_host_period_bytes") or line.startswith("quorvane_host_quota_bytes") \
            or line.startswith("quorvane_period_"):
        k, v = line.rsplit(" ", 1)
        metrics[k] = int(v)
rows = {r["mac"]: r for r in json.load(open(sys.argv[2]))}
d = rows[sys.argv[3]]
assert d["quota"] == 1000 and d["used"] > 0, d
for mac, r in rows.items():
    assert metrics[f'quorvane_host_period_bytes{{mac="{mac}"}}'] == r["used"], (mac, r)
    assert metrics.get(f'quorvane_host_quota_bytes{{mac="{mac}"}}') == r["quota"], (mac, r)
start, end = metrics["quorvane_period_start_timestamp_seconds"], metrics["quorvane_period_end_timestamp_seconds"]
assert d["period_start"] == start and d["period_end"] == end
now = time.time()
assert start <= now < end and 27 * 86400 <= end - start <= 32 * 86400, (start, end)
assert time.localtime(start).tm_mday == 3 and time.localtime(start).tm_hour == 0
PY

quota_of_desktop() {
	get /api/quotas | python3 -c 'import json, sys; print([r["quota"] for r in json.load(sys.stdin) if r["mac"] == sys.argv[1]][0])' "$desktop"
}
wait_said() {
	local _
	for _ in $(seq 50); do grep -q "$1" "$work/serve.err" && return; sleep 0.1; done
	echo "serve did not say $1:"; cat "$work/serve.err"; exit 1
}
cp "$work/q.conf" "$work/good.conf"
printf 'default 100G\ndefault 1G\n' >"$work/q.conf"
kill -HUP "$serve_pid"
wait_said "q.conf:2: default has a line already (line 1); the quotas read before stay in force"
[ "$(quota_of_desktop)" = 1000 ] || { echo "a bad file on SIGHUP changed the quotas"; exit 1; }
printf '%s 5M\n' "$desktop" >"$work/q.conf"
kill -HUP "$serve_pid"
wait_said "read $work/q.conf again"
[ "$(quota_of_desktop)" = 5000000 ] || { echo "SIGHUP did not apply the new quota file"; exit 1; }
kill -TERM "$serve_pid"
wait "$serve_pid"

# Without the server: the history alone, its figure to the byte.
"$quorvane" usage --db "$work/h.db" --quotas "$work/good.conf" --month-start 3 --over 0 --json >"$work/report.json"
"$quorvane" usage --db "$work/h.db" --by month --month-start 3 --json >"$work/months.json"
"$quorvane" usage --db "$work/h.db" --quotas "$work/good.conf" --month-start 3 --over 100 >"$work/over.txt"
printf '%s 1T\n' "$desktop" >"$work/big.conf"
# the action each use calls for, where a line names one
printf 'default 100G throttle 1M\n%s 1k throttle 2M at 50%% block\n' "$desktop" >"$work/acts.conf"
"$quorvane" usage --db "$work/h.db" --quotas "$work/acts.conf" --month-start 3 --over 0 --json >"$work/acts.json"
"$quorvane" usage --db "$work/h.db" --quotas "$work/acts.conf" --month-start 3 --over 0 >"$work/acts.txt"
# without --over, the hosts over quota only
"$quorvane" usage --db "$work/h.db" --quotas "$work/big.conf" --month-start 3 --json >"$work/none.json"
"$quorvane" usage --db "$work/h.db" --quotas "$work/big.conf" --month-start 3 >"$work/none.txt"
python3 - "$work" "$desktop" <<'PY'
import json, sys
work, desktop = sys.argv[1:]
report = {r["mac"]: r for r in json.load(open(f"{work}/report.json"))}
months = json.load(open(f"{work}/months.json"))
latest = max(r["period"] for r in months)
history = sum(r["down"] + r["up"] for r in months if r["mac"] == desktop and r["period"] == latest)
d = report[desktop]
assert d["used"] == history, (d, history)
assert d["quota"] == 1000 and d["percent"] == round(100 * history / 1000, 1) and d["full_on"], d
assert all(r["quota"] == 100 * 10**9 for m, r in report.items() if m != desktop), report
assert json.load(open(f"{work}/none.json")) == []
assert all(r["action"] is None for r in report.values()), report
acts = {r["mac"]: r for r in json.load(open(f"{work}/acts.json"))}
assert acts[desktop]["action"] == "block", acts[desktop]
assert all(r["action"] is None for m, r in acts.items() if m != desktop), acts
table = open(f"{work}/acts.txt").read().splitlines()
assert table[0].split()[-1] == "ACTION", table
assert [l.split()[-1] for l in table[1:] if desktop in l] == ["block"], table
# The table says how old its figures are: serve's last commit, at its exit.
over = open(f"{work}/over.txt").read().splitlines()
assert len(over) == 3 and desktop in over[1], over
assert over[2].startswith("As of ") and " s ago), serve's last commit" in over[2], over
none = open(f"{work}/none.txt").read().splitlines()
assert none[0] == "No host with a quota is at 100 % of it or above." and none[1].startswith("As of "), none
PY
