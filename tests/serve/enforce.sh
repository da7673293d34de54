#!/usr/bin/env bash
# quorvane serve --enforce with the real nft, in a network namespace of its
# own (so the machine's ruleset is never touched), over a listing file whose
# counters the script moves: a host over its quota is throttled at the next
# reading and the host at 0 blocked from the start; /api/quotas, /metrics
# (promtool-clean where promtool is installed) and the log say so; a raised
# quota and SIGHUP lift it, and so does a new period (under libfaketime);
# SIGKILL leaves the table, a restart writes the same table once, stale
# entries gone; enforce --clear removes it; a user's own table is the same
# throughout. Without CAP_NET_ADMIN or nft, --enforce
# stops serve at start with one line.
# Usage: enforce.sh QUORVANE. Exit 77 (skipped) when not root, without
# network namespaces, nft or python3.
set -euo pipefail
quorvane=$1
if [ "${QUORVANE_IN_NETNS:-}" != 1 ]; then
	[ "$(id -u)" = 0 ] || { echo "skipped: needs root for a network namespace"; exit 77; }
	for p in nft python3 setpriv; do
		command -v $p >/dev/null || { echo "skipped: no $p"; exit 77; }
	done
	unshare --net true 2>/dev/null || { echo "skipped: no network namespaces here"; exit 77; }
	QUORVANE_IN_NETNS=1 exec unshare --net "$0" "$@"
fi

work=$(mktemp -d)
serve_pid=
cleanup() {
	[ -z "$serve_pid" ] || kill -9 "$serve_pid" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "FAIL: $*"; echo "--- serve said:"; cat "$work/serve.err" 2>/dev/null; exit 1; }

A=02:00:00:00:00:0A B=02:00:00:00:00:0B D=02:00:00:00:00:0D
# listing A_RX: the table with host A's bytes down at A_RX.
listing() {
	{
		echo "mac:  ifname  is_ap  assoc  online_timer  ageing_timer  rx_bytes  tx_bytes  rx_rate  tx_rate  max_rx_rate  max_tx_rate  "
		echo "$A  br-lan  0  1  60  0  $1  700  100  10  300  20  "
		echo "$B  br-lan  0  1  60  0  4000  600  90  9  300  20  "
	} >"$work/listing.new"
	mv "$work/listing.new" "$work/listing"
}
ip link set lo up
# The user's own ruleset, which must stay as it is.
nft -f - <<'NFT'
table inet mine {
	chain forward {
		type filter hook forward priority 0; policy accept;
		ether saddr 02:00:00:00:00:0a counter
	}
}
NFT
theirs() { nft list ruleset | awk '/^table bridge quorvane/ { skip = 1 } !skip { print } skip && /^}/ { skip = 0 }'; }
theirs >"$work/theirs"
ours() { nft list table bridge quorvane 2>/dev/null; }

serve=("$quorvane" serve --listen 127.0.0.1:8497 --db "$work/h.db" --quotas "$work/q" --commit-interval 1
	--proc "$work/listing" --arp /dev/null --ethers /dev/null --leases /dev/null --aliases "$work/aliases")
start() {
	"${serve[@]}" --enforce 2>>"$work/serve.err" &
	serve_pid=$!
	for _ in $(seq 100); do
		grep -q "listening on" "$work/serve.err" && return
		kill -0 "$serve_pid" 2>/dev/null || fail "serve --enforce did not start"
		sleep 0.1
	done
	fail "serve --enforce did not start"
}
get() { python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' "http://127.0.0.1:8497$1"; }
# said TEXT [N]: until serve's log has N lines (1) with TEXT; a reading is
# every 2 s, the bound is for a slow machine under load.
said() {
	for _ in $(seq 300); do [ "$(grep -cF "$1" "$work/serve.err")" -ge "${2:-1}" ] && return; sleep 0.1; done
	fail "serve did not say: $1"
}
# in_table MAC CHAIN: whether the table sends MAC's frames to CHAIN, in
# both directions ("" when it holds MAC nowhere).
in_table() {
	local m
	m=$(echo "$1" | tr 'A-F' 'a-f')
	ours | tr ',' '\n' | grep -o "$m : jump [a-z_]*" | sed 's/.*jump //; s/_[0-9]*$//; s/_up$//; s/_down$//' | sort | uniq -c | awk '{ print $1, $2 }'
}

# --- start: D (quota 0, block) is blocked at once, A under its quota is not
listing 100
printf '%s tablet\n' "$A" >"$work/aliases"
printf '# host  limit  actions\ntablet  1k  throttle 1M\n%s  1G  block\n%s  0  block\n' "$B" "$D" >"$work/q"
start
[ "$(in_table "$D")" = "2 block" ] || { ours; fail "D blocked in both directions at start"; }
[ -z "$(in_table "$A")" ] || fail "A held under its quota"
said "enforce: block on $D: 0 B used of 0 B"

# --- A's use passes 1k: throttled at the next reading
listing 3000
said "enforce: throttle 1M on $A (tablet): "
[ "$(in_table "$A")" = "2 throttle" ] || { ours; fail "A throttled in both directions"; }
grep -q "limit rate over 125000 bytes/second drop" <<<"$(ours)" || { ours; fail "1M is 125000 bytes a second"; }
[ -z "$(in_table "$B")" ] || fail "B held under its quota"
get /api/quotas >"$work/quotas.json"
get /metrics >"$work/metrics"
python3 - "$work/quotas.json" "$A" "$B" "$D" <<'PY'
import json, sys
rows = {r["mac"]: r for r in json.load(open(sys.argv[1]))}
a, b, d = (rows[m] for m in sys.argv[2:5])
assert a["enforced"] == {"action": "throttle", "rate": 1000000, "percent": 100}, a
assert a["actions"] == [a["enforced"]], a
assert b["enforced"] is None and b["actions"] == [{"action": "block", "rate": None, "percent": 100}], b
assert d["enforced"]["action"] == "block", d
PY
if [ "$(grep -c '^quorvane_host_enforced{' "$work/metrics")" != 2 ] ||
	! grep -q "^quorvane_host_enforced{mac=\"$A\",action=\"throttle\"} 1$" "$work/metrics" ||
	! grep -q "^quorvane_host_enforced{mac=\"$D\",action=\"block\"} 1$" "$work/metrics"; then
	grep enforced "$work/metrics"
	fail "the metric of the hosts held"
fi
if command -v promtool >/dev/null; then promtool check metrics <"$work/metrics" || fail "promtool"; fi

# --- the quota raised past the use, SIGHUP: lifted
sed -i 's/^tablet  1k/tablet  1G/' "$work/q"
kill -HUP "$serve_pid"
said "enforce: lifted throttle 1M from $A (tablet): "
[ -z "$(in_table "$A")" ] || fail "A still held after its quota grew"
sed -i 's/^tablet  1G/tablet  1k/' "$work/q"
kill -HUP "$serve_pid"
said "enforce: throttle 1M on $A (tablet): " 2
[ "$(theirs)" = "$(cat "$work/theirs")" ] || fail "the user's own table changed"

# --- killed: the table stays; a restart writes the same table, once, and
# drops what it should not hold
# a commit of A's use past its quota (one a second), which the restart reads
committed() {
	"$quorvane" usage --db "$work/h.db" --mac "$A" --json --raw 2>/dev/null | python3 -c '
import json, sys
sys.exit(0 if sum(r["down"] + r["up"] for r in json.load(sys.stdin)) > 1024 else 1)'
}
for _ in $(seq 300); do committed && break; sleep 0.1; done
committed || fail "no commit of A's use"
ours >"$work/before"
kill -9 "$serve_pid"
wait "$serve_pid" 2>/dev/null || true
serve_pid=
ours | cmp -s - "$work/before" || fail "the table changed when serve was killed"
nft add element bridge quorvane up "{ 02:00:00:00:00:ee : jump block_up }"
: >"$work/serve.err"
start
ours | cmp -s - "$work/before" || { diff "$work/before" <(ours); fail "a restart wrote another table"; }
[ "$(nft list tables | grep -c 'bridge quorvane')" = 1 ] || fail "one table"
[ "$(theirs)" = "$(cat "$work/theirs")" ] || fail "the user's own table changed"

# --- the line goes: lifted at SIGHUP
printf '%s  1G  block\n%s  0  block\n' "$B" "$D" >"$work/q"
kill -HUP "$serve_pid"
said "enforce: lifted throttle 1M from $A (tablet)"
[ -z "$(in_table "$A")" ] || fail "A held without a line"

# --- enforce --clear: the table goes, theirs stays
kill "$serve_pid"
wait "$serve_pid" 2>/dev/null || true
serve_pid=
"$quorvane" enforce --clear || fail "enforce --clear"
ours >/dev/null && fail "the table is still there after --clear"
"$quorvane" enforce --clear || fail "enforce --clear without a table"
[ "$(theirs)" = "$(cat "$work/theirs")" ] || fail "the user's own table changed"

# --- a new period: the clock (libfaketime, where installed) passes the
# month's start and the throttle is lifted at the next reading
faketime_lib=
for f in /usr/lib/*/faketime/libfaketime.so.1 /usr/lib/faketime/libfaketime.so.1; do
	[ -f "$f" ] && faketime_lib=$f && break
done
if [ -n "$faketime_lib" ]; then
	listing 100
	printf 'tablet  1k  throttle 1M\n' >"$work/q"
	: >"$work/serve.err"
	serve=("$quorvane" serve --listen 127.0.0.1:8497 --db "$work/h4.db" --quotas "$work/q"
		--proc "$work/listing" --arp /dev/null --ethers /dev/null --leases /dev/null --aliases "$work/aliases")
	# (a sanitized build's runtime must come first, save for libfaketime)
	TZ=UTC LD_PRELOAD=$faketime_lib FAKETIME="@2027-01-31 23:59:48" FAKETIME_DONT_FAKE_MONOTONIC=1 \
		ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0 start
	listing 3000
	said "enforce: throttle 1M on $A (tablet): "
	[ "$(in_table "$A")" = "2 throttle" ] || fail "A throttled before the month's end"
	for _ in $(seq 150); do grep -qF "enforce: lifted throttle 1M from $A (tablet): 0 B used of" "$work/serve.err" && break; sleep 0.1; done
	said "enforce: lifted throttle 1M from $A (tablet): 0 B used of"
	[ -z "$(in_table "$A")" ] || fail "A still held in a new period"
	kill "$serve_pid"
	wait "$serve_pid" 2>/dev/null || true
	serve_pid=
	"$quorvane" enforce --clear
	printf '%s  1G  block\n' "$B" >"$work/q"
else
	echo "(no libfaketime: the new period is not tried)"
fi

# --- without what it needs: one line and exit 1; without --enforce serve
# starts as ever
one_line() {
	local status=0 lines
	"$@" 2>"$work/start.err" >/dev/null || status=$?
	lines=$(wc -l <"$work/start.err")
	if [ "$status" != 1 ] || [ "$lines" != 1 ]; then
		cat "$work/start.err"
		fail "$* exits 1 with one line (exit $status)"
	fi
}
one_line setpriv --bounding-set -net_admin "$quorvane" serve --enforce --listen 127.0.0.1:8497 \
	--db "$work/h2.db" --quotas "$work/q" --proc "$work/listing" --aliases /dev/null
grep -q "^quorvane: serve: --enforce needs CAP_NET_ADMIN" "$work/start.err" || fail "the capability line"
QUORVANE_NFT=$work/none one_line "${serve[@]}" --enforce
grep -q "^quorvane: serve: --enforce needs the nft program" "$work/start.err" || fail "the nft line"
ours >/dev/null && fail "a table without the capability"
timeout 3 setpriv --bounding-set -net_admin "$quorvane" serve --listen 127.0.0.1:8497 --db "$work/h3.db" \
	--quotas "$work/q" --proc "$work/listing" --aliases /dev/null 2>"$work/plain.err" || [ $? = 124 ] ||
	{ cat "$work/plain.err"; fail "serve without --enforce stopped"; }
echo "ok"
