#!/usr/bin/env bash
# promtool's lint of quorvane metrics, over a listing with hostile names.
# Usage: promtool.sh QUORVANE BUILD-DIR QUORVANE-SIM. Exit 77 (skipped)
# without promtool.
set -euo pipefail
quorvane=$1
# The header line the module writes, from the module itself.
header=$(printf 'load\ncat /proc/quorvane\n' | "$3" run -)
command -v promtool >/dev/null || { echo "skipped: promtool is not installed (apt install prometheus)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '%s\n' "$header" >"$work/quorvane"
cat >>"$work/quorvane" <<'LISTING'
02:00:00:00:00:01  br-lan  0  1  6  2  999  300  199  0  300  150  
02:00:00:00:00:02  ra0  1  1  18446744073709551615  4294967295  18446744073709551615  0  4294967295  0  4294967295  0  
02:00:00:00:00:03  br-lan  0  0  0  0  0  0  0  0  0  0  
LISTING
# Interface names are the kernel's: any byte but a blank, '/' and ':'.
printf '02:00:00:00:00:04  e\033[2J\a\377"q\\  0  1  1  0  1  1  1  1  1  1  \n' >>"$work/quorvane"
# The table's figures beside it, as the module writes them, at their limits.
printf '%s\n' 'hosts 3' 'max_hosts 3' 'refused 18446744073709551615' 'no_memory 0' 'arp_miss 1' \
	'log_suppressed 18446744073709551615' >"$work/quorvane_stats"
printf '%s\n' '02:00:00:00:00:01 a "quoted" \back\slash name' '02:00:00:00:00:02 <img src=x onerror=alert(1)>' \
	>"$work/aliases"
printf '02:00:00:00:00:03 \342\200\256evil\377\n' >>"$work/aliases"
# IPv6 neighbours: one host with more addresses than are shown, one on
# another interface, one in a state that does not count.
for i in $(seq 1 12); do echo "2001:db8::$i dev br-lan lladdr 02:00:00:00:00:01 STALE"; done >"$work/neigh6"
printf '%s\n' 'fe80::2 dev br-lan lladdr 02:00:00:00:00:02 router REACHABLE' \
	'fe80::3 dev wan lladdr 02:00:00:00:00:03 REACHABLE' 'fe80::4 dev br-lan lladdr 02:00:00:00:00:04 FAILED' \
	>>"$work/neigh6"
"$quorvane" metrics --proc "$work/quorvane" --arp /dev/null --ethers /dev/null --leases /dev/null \
	--aliases "$work/aliases" --neigh6 "$work/neigh6" >"$work/out.prom"
promtool check metrics <"$work/out.prom"
grep -F 'name="a \"quoted\" \\\\back\\\\slash name"' "$work/out.prom" >/dev/null ||
	{ echo "the quoted name is not escaped as expected:"; grep info "$work/out.prom"; exit 1; }
if ! grep -F 'mac="02:00:00:00:00:04",ipv4="",name="",ifname="e\\x1b[2J\\x07\\xff\"q\\\\"' "$work/out.prom" >/dev/null ||
	! grep -F 'name="\\xe2\\x80\\xaeevil\\xff"' "$work/out.prom" >/dev/null; then
	echo "a hostile interface or name is not shown as expected:"
	grep info "$work/out.prom"
	exit 1
fi
if [ "$(grep -c '^quorvane_host_ipv6_info{mac="02:00:00:00:00:01",ipv6="2001:db8::[1-8]"} 1$' "$work/out.prom")" != 8 ] ||
	[ "$(grep -c '^quorvane_host_ipv6_info{' "$work/out.prom")" != 9 ] ||
	! grep -qx 'quorvane_host_ipv6_info{mac="02:00:00:00:00:02",ipv6="fe80::2"} 1' "$work/out.prom"; then
	echo "not the 8 + 1 IPv6 series expected:"
	grep ipv6 "$work/out.prom"
	exit 1
fi
[ "$(grep -c '^quorvane_\(table_\|arp_miss\|log_suppressed\)' "$work/out.prom")" = 6 ] ||
	{ echo "not the table's six figures:"; grep -v '^quorvane_host' "$work/out.prom"; exit 1; }
# The listing unreadable: quorvane_up 0, exit 1, still valid exposition.
set +e
"$quorvane" metrics --proc "$work/absent" --arp /dev/null >"$work/down.prom" 2>/dev/null
status=$?
set -e
[ $status = 1 ] || { echo "exit $status without a listing"; exit 1; }
grep -x 'quorvane_up 0' "$work/down.prom" >/dev/null
promtool check metrics <"$work/down.prom"
# --textfile: the file appears whole under its final name, nothing else left.
mkdir "$work/tf"
"$quorvane" metrics --textfile "$work/tf" --proc "$work/quorvane" --arp /dev/null
cmp "$work/tf/quorvane.prom" <("$quorvane" metrics --proc "$work/quorvane" --arp /dev/null)
[ "$(ls -A "$work/tf")" = quorvane.prom ] || { echo "left in the directory: $(ls -A "$work/tf")"; exit 1; }
echo "promtool check metrics: no problems in $(grep -vc '^#' "$work/out.prom") samples"
