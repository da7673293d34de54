#!/usr/bin/env bash
# quorvane serve --groups over the demo gateway: a wrong groups file stops
# it at start with FILE:LINE; /metrics (promtool-clean where promtool is
# installed) gives each group's counters, which equal its members' at first
# and never go back while the demo's phone is deleted and comes back; SIGHUP
# with a wrong file keeps the groups, with a right one applies it; after
# exit, quorvane usage --by-group agrees with its members' usage to the byte,
# by day and by hour, on the same history.
# Usage: groups.sh QUORVANE BUILD-DIR QUORVANE-SIM. Exit 77 (skipped)
# without python3.
set -euo pipefail
quorvane=$1
# shellcheck disable=SC2034 # lib.sh runs it
sim=$3
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/serve/lib.sh
. "$here/lib.sh"

start_gateway
printf 'family desktop\nothers 02:00:00:00:00:20 desktop\n' >"$work/bad.groups"
status=0
timeout 10 "$quorvane" serve --listen 127.0.0.1:"$(free_port)" --no-history --proc "$work/gw/quorvane" \
	--aliases /dev/null --groups "$work/bad.groups" 2>"$work/bad.err" || status=$?
if [ "$status" -ne 1 ] || ! grep -q "^quorvane: $work/bad.groups:2: desktop is in group others and already in a group (line 1)" "$work/bad.err"; then
	echo "a wrong groups file at start: exit $status,"; cat "$work/bad.err"; exit 1
fi

# the desktop and the phone by their leases' names, the camera and the idle
# host by MAC; a group's name with a quote, a backslash and an escape
printf '# who\nfamily desktop PHONE\nwe"ird\\\033 02:00:00:00:00:20 02-00-00-00-00-30\n' >"$work/groups"
start_serve --db "$work/h.db" --commit-interval 1 --groups "$work/groups"

get() { python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' "http://127.0.0.1:$port$1"; }
# check_metrics: the group counters of one /metrics text against its host
# counters, and against the last text's (never lower); the phone is deleted
# at 60 s of the demo and comes back.
: >"$work/last"
check_metrics() {
	get /metrics >"$work/metrics"
	if command -v promtool >/dev/null; then promtool check metrics <"$work/metrics"; fi
	python3 - "$work/metrics" "$work/last" "$1" <<'PY'
import json, re, sys
text, last_file, first = open(sys.argv[1]).read(), sys.argv[2], sys.argv[3] == "first"
def samples(name):
    return {labels: int(v) for labels, v in re.findall(r'^' + name + r'\{(.*)\} (\d+)$', text, re.M)}
down = samples("quorvane_group_download_bytes_total")
up = samples("quorvane_group_upload_bytes_total")
hosts = samples("quorvane_host_download_bytes_total")
# sanitised (we"ird\\\x1b), then escaped as a label value
fam, weird = 'group="family"', r'group="we\"ird\\\\\\x1b"'
assert set(down) == {fam, weird} and set(up) == set(down), (down, up)
members = {fam: ["02:00:00:00:00:10", "02:00:00:00:00:50"], weird: ["02:00:00:00:00:20", "02:00:00:00:00:30"]}
if first:
    for g, macs in members.items():
        assert down[g] == sum(hosts.get(f'mac="{m}"', 0) for m in macs), (g, down, hosts)
last = json.loads(open(last_file).read() or "{}")
for g in down:
    assert down[g] >= last.get(g, 0), ("went back", g, down[g], last)
open(last_file, "w").write(json.dumps(down))
PY
}
# the first reading the groups were in force for: a reading within one
# 2-second step of the listing, tried until both come from the same one
for _ in 1 2 3 4 5 6 7 8 9 10; do
	check_metrics first 2>/dev/null && break
	: >"$work/last"
	sleep 0.3
done
check_metrics first
for _ in $(seq 12); do sleep 1; check_metrics later; done

wait_said() {
	local _
	for _ in $(seq 50); do grep -q "$1" "$work/serve.err" && return; sleep 0.1; done
	echo "serve did not say $1:"; cat "$work/serve.err"; exit 1
}
groups_now() { get /api/groups | python3 -c 'import json, sys; print(" ".join(g["group"] for g in json.load(sys.stdin)["groups"]))'; }
cp "$work/groups" "$work/good.groups"
printf 'a 02:00:00:00:00\n' >"$work/groups"
kill -HUP "$serve_pid"
wait_said "groups:1: 02:00:00:00:00 is not a MAC address.*; the groups read before stay in force"
[ "$(groups_now)" = 'family we"ird\\\x1b' ] || { echo "a wrong file on SIGHUP changed the groups: $(groups_now)"; exit 1; }
printf 'family desktop phone tablet\n' >"$work/groups"
kill -HUP "$serve_pid"
wait_said "read $work/groups again"
[ "$(groups_now)" = family ] || { echo "SIGHUP did not apply the new groups: $(groups_now)"; exit 1; }
sleep 3
kill -TERM "$serve_pid"
wait "$serve_pid"

# The history alone: each group's row is its members' rows to the byte.
for by in day hour; do
	"$quorvane" usage --db "$work/h.db" --by $by --json --aliases /dev/null >"$work/hosts.$by.json"
	"$quorvane" usage --db "$work/h.db" --by $by --json --by-group --groups "$work/good.groups" \
		--aliases /dev/null >"$work/groups.$by.json"
done
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
for by in ("day", "hour"):
    hosts = json.load(open(f"{work}/hosts.{by}.json"))
    groups = json.load(open(f"{work}/groups.{by}.json"))
    assert groups and hosts, by
    rows = {(r["period"], r["mac"]): r for r in hosts}
    seen = set()
    for g in groups:
        want = [rows[(g["period"], m)] for m in g["members"]]
        assert g["down"] == sum(r["down"] for r in want) and g["up"] == sum(r["up"] for r in want), (by, g)
        assert g["hosts"] == len(want)
        seen.update((g["period"], m) for m in g["members"])
    assert seen == set(rows), (by, set(rows) - seen)
    fam = [g for g in groups if g["group"] == "family"]
    assert fam and all(set(g["members"]) <= {"02:00:00:00:00:10", "02:00:00:00:00:50"} for g in fam), fam
print("usage --by-group agrees with its members' usage to the byte, by day and by hour")
PY
