#!/usr/bin/env bash
# quorvane serve killed with SIGKILL while it commits its history (every
# 20 ms here), three times over one file: each time the file must pass
# SQLite's integrity check, open for quorvane usage, and hold at least what
# the run before it held.
# Usage: kill.sh QUORVANE BUILD-DIR. Exit 77 (skipped) without python3.
set -euo pipefail
quorvane=$1
here=$(cd "$(dirname "$0")" && pwd)
command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }
work=$(mktemp -d)
pids=()
cleanup() {
	for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
	wait 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
python3 "$here/gateway.py" "$work/gw" &
pids+=($!)
while [ ! -f "$work/gw/aliases" ]; do sleep 0.1; done

busy_down() {
	"$quorvane" usage --db "$work/history.db" --by month --json --mac 02:00:00:00:00:01 |
		python3 -c 'import json, sys; r = json.load(sys.stdin); print(sum(x["down"] for x in r))'
}
before=0
for round in 1 2 3; do
	port=$((20000 + RANDOM % 20000))
	"$quorvane" serve --listen 127.0.0.1:$port --db "$work/history.db" --commit-interval 0.02 \
		--proc "$work/gw/quorvane" --arp "$work/gw/arp" --leases "$work/gw/dhcp.leases" \
		--aliases /dev/null --ethers /dev/null 2>>"$work/serve.err" &
	pid=$!
	sleep "$((4 + round)).$((RANDOM % 1000))"
	kill -KILL $pid
	wait $pid 2>/dev/null || true
	python3 - "$work/history.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
ok = db.execute("PRAGMA integrity_check").fetchone()[0]
assert ok == "ok", ok
PY
	now=$(busy_down)
	echo "round $round: busy-pc downloaded $now bytes in the history"
	[ "$now" -gt "$before" ] || { echo "the history lost bytes or gained none: $before then $now"; exit 1; }
	before=$now
done
