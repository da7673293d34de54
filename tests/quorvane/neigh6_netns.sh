#!/usr/bin/env bash
# The IPv6 addresses quorvane reads from the kernel's neighbour table through
# rtnetlink, in a network namespace of its own: a bridge br-lan with a veth
# port and real neighbour entries in several states. Without the bridge the
# outputs are those of a gateway without IPv6, byte for byte.
# Usage: neigh6_netns.sh QUORVANE QUORVANE-SIM. Exit 77 (skipped) when not root or
# without network namespaces.
set -euo pipefail
quorvane=$1
sim=$2
if [ "${QUORVANE_IN_NETNS:-}" != 1 ]; then
	[ "$(id -u)" = 0 ] || { echo "skipped: needs root for a network namespace"; exit 77; }
	command -v ip >/dev/null || { echo "skipped: ip (iproute2) is not installed"; exit 77; }
	command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }
	unshare --net true 2>/dev/null || { echo "skipped: no network namespaces here"; exit 77; }
	QUORVANE_IN_NETNS=1 exec unshare --net "$0" "$@"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The header line the module writes, from the module itself.
printf 'load\ncat /proc/quorvane\n' | "$sim" run - >"$work/listing"
cat >>"$work/listing" <<'LISTING'
02:00:00:00:00:10  br-lan  0  1  60  0  5000  700  100  10  300  20  
02:00:00:00:00:20  br-lan  0  1  60  0  4000  600  90  9  300  20  
02:00:00:00:00:30  br-lan  0  1  60  0  3000  500  80  8  300  20  
02:00:00:00:00:66  br-lan  0  1  60  0  2000  400  70  7  300  20  
LISTING
printf '%s\n' '02:00:00:00:00:10 laptop' >"$work/aliases"
q() { "$quorvane" "$@" --proc "$work/listing" --arp /dev/null --ethers /dev/null --leases /dev/null \
	--aliases "$work/aliases"; }

# No br-lan yet: what a gateway without IPv6 shows.
ip link set lo up
for out in table csv json metrics; do
	case $out in
	table) q list --ipv6 ;;
	csv) q list --csv ;;
	json) q list --json ;;
	metrics) q metrics ;;
	esac >"$work/before.$out" 2>"$work/before.$out.err"
	[ ! -s "$work/before.$out.err" ] || { echo "$out said without br-lan:"; cat "$work/before.$out.err"; exit 1; }
done
grep -q ipv6 "$work/before.json" "$work/before.metrics" && { echo "IPv6 addresses without a neighbour table"; exit 1; }

ip link add br-lan type bridge
ip link add port0 type veth peer name peer0
ip link set port0 master br-lan
for i in br-lan port0 peer0; do ip link set "$i" up; done
n() { ip -6 neigh replace "$1" lladdr "$2" dev "${4:-br-lan}" nud "$3"; }
n 2001:db8::10 02:00:00:00:00:10 reachable
n fe80::10 02:00:00:00:00:10 stale
n fd00::10 02:00:00:00:00:10 permanent
n 2001:db8::11 02:00:00:00:00:10 stale
n 2001:db8::20 02:00:00:00:00:20 failed
n fe80::20 02:00:00:00:00:20 noarp
n 2001:db8::30 02:00:00:00:00:30 reachable peer0 # not the bridge
# A host making up addresses: its row keeps the cap, globals first.
for i in $(seq 1 40); do n "2001:db8:66::$i" 02:00:00:00:00:66 stale; done
n fe80::66 02:00:00:00:00:66 reachable

q list --json >"$work/json" 2>"$work/json.err"
[ ! -s "$work/json.err" ] || { cat "$work/json.err"; exit 1; }
python3 - "$work/json" <<'PY'
import json, sys
hosts = {h["mac"]: h for h in json.load(open(sys.argv[1]))}
if any("ipv6" in h and not h["ipv6"] for h in hosts.values()):
    sys.exit("an empty ipv6 field")
want = {
    "02:00:00:00:00:10": ["2001:db8::10", "2001:db8::11", "fd00::10", "fe80::10"],
    "02:00:00:00:00:20": [],
    "02:00:00:00:00:30": [],
    "02:00:00:00:00:66": sorted(("2001:db8:66::%x" % i for i in range(1, 41)),
                                key=lambda a: int(a.rsplit(":", 1)[1], 16))[:8],
}
got = {m: h.get("ipv6", []) for m, h in hosts.items()}
if got != want:
    sys.exit("addresses by MAC:\n got  %s\n want %s" % (got, want))
PY

# The same entries as `ip -6 neigh show` prints them, through --neigh6.
ip -6 neigh show >"$work/neigh6"
q list --json --neigh6 "$work/neigh6" | cmp - "$work/json" ||
	{ echo "--neigh6 with ip's own text differs from netlink"; cat "$work/neigh6"; exit 1; }

# The default table and the CSV do not change; the JSON only gains ipv6.
q list --csv | cmp - "$work/before.csv"
q list | cmp - <(q list --neigh6 /dev/null)
python3 - "$work/json" "$work/before.json" <<'PY'
import json, sys
hosts = json.load(open(sys.argv[1]))
for h in hosts:
    h.pop("ipv6", None)
if json.dumps(hosts, indent=2) + "\n" != open(sys.argv[2]).read():
    sys.exit("the JSON differs in more than its ipv6 fields")
PY
q list --ipv6 >"$work/table"
grep -qx ' *fd00::10' "$work/table" || { echo "no line for fd00::10 under its host:"; cat "$work/table"; exit 1; }
q metrics >"$work/metrics"
[ "$(grep -c '^quorvane_host_ipv6_info{' "$work/metrics")" = 12 ] ||
	{ echo "not 4 + 8 IPv6 series:"; grep ipv6 "$work/metrics"; exit 1; }
grep -v ipv6 "$work/metrics" | cmp - "$work/before.metrics"

# The bridge gone again: today's outputs, byte for byte.
ip link del br-lan
q list --ipv6 | cmp - "$work/before.table"
q list --json | cmp - "$work/before.json"
q metrics | cmp - "$work/before.metrics"
echo "neighbour table by netlink: addresses of 2 of 4 hosts as expected, none without br-lan"
