#!/usr/bin/env bash
# quorvane serve killed with SIGKILL while it commits its history (every
# 20 ms here) over the demo gateway of quorvane-sim, three times over one
# file: each time the file must pass SQLite's integrity check, open for
# quorvane usage, and hold more of the desktop's download than the run
# before it left: what its counter shows in one of the demo's listings, as
# the history counts the counter's growth and a restart neither loses what
# was committed nor counts it twice.
# Usage: kill.sh QUORVANE BUILD-DIR QUORVANE-SIM. Exit 77 (skipped) without python3.
set -euo pipefail
quorvane=$1
sim=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

start_gateway
desktop_down() {
	"$quorvane" usage --db "$work/history.db" --by month --json --mac 02:00:00:00:00:10 |
		python3 -c 'import json, sys; r = json.load(sys.stdin); print(sum(x["down"] for x in r))'
}
before=0
for round in 1 2 3; do
	start_serve --db "$work/history.db" --commit-interval 0.02 --aliases /dev/null
	sleep "$((4 + round)).$((RANDOM % 1000))"
	kill -KILL $serve_pid
	wait $serve_pid 2>/dev/null || true
	python3 - "$work/history.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
ok = db.execute("PRAGMA integrity_check").fetchone()[0]
assert ok == "ok", ok
PY
	now=$(desktop_down)
	echo "round $round: the desktop downloaded $now bytes in the history"
	python3 - "$now" <<'PY'
import sys
# The desktop's counter at every listing (sim time t, 2 s apart): the demo
# sends it wave[s % 10] packets of 1500 bytes every 100 ms of second s.
wave = [10, 25, 50, 80, 80, 80, 60, 40, 20, 10]
total, listed = 0, set()
for k in range(900 * 10):
    total += wave[k // 10 % 10] * 1500
    if k % 20 == 19:
        listed.add(total)
assert int(sys.argv[1]) in listed, f"{sys.argv[1]} bytes is the counter of no listing"
PY
	[ "$now" -gt "$before" ] || { echo "the history lost bytes or gained none: $before then $now"; exit 1; }
	before=$now
done
