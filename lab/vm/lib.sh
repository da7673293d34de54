# shellcheck shell=dash
# Functions for the scenarios, sourced by /init inside the VM (busybox sh).
#
# The gateway is the VM's initial network namespace: bridge br-lan with
# 192.168.1.1/24. Each LAN host is a network namespace held open by a
# sleeping process, behind a veth port of br-lan, with its own MAC address.

QV_KO=/lib/qv/quorvane.ko
QV_PROC=/proc/quorvane
# shellcheck disable=SC2034 # for the scenario files
QV_STATS=/proc/quorvane_stats
GW_IP=192.168.1.1
# The listing's header line, as the module defines it (the host wrote it).
# shellcheck disable=SC2034 # for the scenario files
HEADER=$(cat /lib/qv/header)

failures=0
checks=0

# The timing slack of the checks that depend on real time, as a factor of
# what a plain kernel needs: a kernel with heavy checkers (KASAN and the
# like) runs several times slower and is booted with qv.slack=3.
# Counts are exact whatever the slack.
SLACK=$(sed -n 's/.*qv\.slack=\([0-9][0-9]*\).*/\1/p' /proc/cmdline)
SLACK=${SLACK:-1}

say() { echo "$*" >&3; }

# --- checks --------------------------------------------------------------
pass() { checks=$((checks + 1)); say "ok - $1"; }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); say "not ok - $1"; }

# expect DESC ACTUAL EXPECTED
expect() {
	if [ "$2" = "$3" ]; then
		pass "$1"
	else
		fail "$1: got '$2', want '$3'"
	fi
}

# expect_range DESC ACTUAL LOW HIGH (integers)
expect_range() {
	if [ "$2" -ge "$3" ] 2>/dev/null && [ "$2" -le "$4" ]; then
		pass "$1 ($2 in $3..$4)"
	else
		fail "$1: got '$2', want $3..$4"
	fi
}

# expect_file DESC FILE EXPECTED-FILE: byte-for-byte equality
expect_file() {
	if cmp -s "$2" "$3"; then
		pass "$1"
	else
		fail "$1: differs"
		say "--- want"; sed 's/^/| /' "$3" >&3
		say "--- got"; sed 's/^/| /' "$2" >&3
	fi
}

# --- kernel log ----------------------------------------------------------
# Every line read from the kernel log is kept in /tmp/klog.all, so the final
# check sees the whole log of the scenario.
dmesg -c >/tmp/klog.boot
: >/tmp/klog.all

# klog_take: the log lines written since the previous call, without
# timestamps.
klog_take() {
	dmesg -c | sed 's/^\[[ 0-9.]*\] //' | tee -a /tmp/klog.all
}

# qv_log: of the new log lines, those the module writes.
qv_log() {
	klog_take | grep -E '^(quorvane_|quorvane\.ko |arp not find|ip\.dest:)' || true
}

# expect_log DESC LINE...: the module's new log lines are exactly these.
expect_log() {
	local desc=$1
	shift
	qv_log >/tmp/log.got
	: >/tmp/log.want
	local l
	for l in "$@"; do printf '%s\n' "$l" >>/tmp/log.want; done
	expect_file "$desc" /tmp/log.got /tmp/log.want
}

# Lines no scenario may leave in the kernel log: the reports of the kernel's
# checkers where it has them (lockdep, KASAN, UBSAN, debug objects,
# kmemleak, list debugging, RCU's usage and stall reports) among them.
check_clean_log() {
	klog_take >/dev/null
	if grep -E '(^|[^A-Z_])BUG([^A-Z_]|$)|WARNING|Oops|sleeping function called from invalid context|possible circular locking|inconsistent lock state|general protection|Call Trace|KASAN|UBSAN|ODEBUG|kmemleak: .*suspected|list_(add|del) corruption|suspicious RCU usage|rcu: .*stall' /tmp/klog.boot /tmp/klog.all >/tmp/bad.lines; then
		fail "kernel log clean"
		sed 's/^/| /' /tmp/bad.lines >&3
	else
		pass "kernel log clean"
	fi
	# where the kernel has the lock validator, it must still be on: it
	# turns itself off after its first report
	if [ -e /proc/lockdep_stats ]; then
		expect "lock validator still on" "$(awk '/debug_locks:/ { print $2 }' /proc/lockdep_stats)" 1
	fi
}

# --- module --------------------------------------------------------------
qv_load() { insmod "$QV_KO" "$@"; }
qv_unload() { rmmod quorvane; }
qv_loaded() { grep -q '^quorvane ' /proc/modules; }

# --- network -------------------------------------------------------------
net_up() {
	local m
	for m in llc stp bridge veth; do
		[ -e /lib/qv/$m.ko ] && insmod /lib/qv/$m.ko
	done
	ip link set lo up
	ip link add br-lan type bridge
	# Without snooping the bridge joins no multicast group of its own, so
	# the gateway sends no IGMP report: the only IPv4 that leaves br-lan is
	# what a scenario sends.
	echo 0 >/sys/class/net/br-lan/bridge/multicast_snooping
	# Bridged frames stay out of the IP hooks, as on a kernel without
	# br_netfilter loaded: where bridge netfilter is part of the bridge
	# (3.10), it is turned off.
	if [ -e /proc/sys/net/bridge/bridge-nf-call-iptables ]; then
		echo 0 >/proc/sys/net/bridge/bridge-nf-call-iptables
	fi
	ip addr add $GW_IP/24 dev br-lan
	ip link set br-lan up
}

# ns_add NAME INSIDE OUTSIDE: a network namespace held open by a sleeping
# process (its pid in /tmp/NAME.pid; nx NAME runs a command in it), behind a
# veth pair: OUTSIDE in the gateway, INSIDE in the namespace. The
# namespace's lo is up, both ends of the pair are down.
ns_add() {
	local pid peer
	unshare -n sleep 100000 &
	pid=$!
	echo "$pid" >"/tmp/$1.pid"
	# the new namespace exists once the child has called unshare
	while [ "$(readlink "/proc/$pid/ns/net")" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.05; done
	peer=$(veth_add "$3")
	ip link set "$peer" netns "$pid"
	nx "$1" ip link set lo up
	nx "$1" ip link set "$peer" name "$2"
}

# nx NAME CMD...: run CMD in namespace NAME.
nx() {
	local pid
	pid=$(cat "/tmp/$1.pid")
	shift
	nsenter -t "$pid" -n "$@"
}

# hx N CMD...: run CMD in LAN host N's namespace.
hx() {
	local n=$1
	shift
	nx "host$n" "$@"
}

# host_add N MAC [v6only]: host N, 192.168.1.(10+N), behind port lan<N>;
# v6only: no IPv4 address (host_v6 gives it its IPv6 one).
host_add() {
	local n=$1
	ns_add "host$n" "h$n" "lan$n"
	ip link set "lan$n" master br-lan
	ip link set "lan$n" up
	hx "$n" ip link set "h$n" address "$2"
	[ "${3:-}" = v6only ] || hx "$n" ip addr add "$(host_ip "$n")/24" dev "h$n"
	hx "$n" ip link set "h$n" up
}

# The WAN: a host at WAN_IP behind wan0, outside the bridge, routed through
# the gateway's WAN_GW as an upstream network would be; wx runs a command
# in it. Forwarding and the LAN hosts' routes are the scenario's.
WAN_GW=10.9.0.1
WAN_IP=10.9.0.2
wan_add() {
	ns_add wan w0 wan0
	ip addr add $WAN_GW/24 dev wan0
	ip link set wan0 up
	wx ip addr add $WAN_IP/24 dev w0
	wx ip link set w0 up
	wx ip route add default via $WAN_GW
}

# wx CMD...: run CMD in the WAN host's namespace.
wx() { nx wan "$@"; }

# --- IPv6 ------------------------------------------------------------------
# The gateway is fd00::1/64 on br-lan, host N fd00::(10+N). Addresses are
# usable at once (no duplicate address detection), and neighbour entries
# stay reachable for an hour, so that no unicast probe of neighbour
# discovery joins the traffic a scenario counts.
GW_IP6=fd00::1
host_ip6() { echo fd00::$((10 + $1)); }

# v6_dev_setup DEV [N]: of the gateway's device, or host N's. A new entry
# is confirmed a second after its first use instead of five.
v6_dev_setup() {
	local run=
	[ -z "${2:-}" ] || run="hx $2"
	$run sh -c "echo 0 >/proc/sys/net/ipv6/conf/$1/accept_dad; \
		echo 1 >/proc/sys/net/ipv6/neigh/$1/delay_first_probe_time; \
		[ ! -e /proc/sys/net/ipv6/neigh/$1/base_reachable_time_ms ] || \
		echo 3600000 >/proc/sys/net/ipv6/neigh/$1/base_reachable_time_ms"
}

# v6_reachable N...: pings between the gateway and hosts N... until every
# neighbour entry between them is confirmed (REACHABLE), so that none is
# probed later; false after 20 rounds (times the slack).
v6_reachable() {
	local i=0 n ok
	while [ $i -lt $((20 * SLACK)) ]; do
		ok=yes
		for n in "$@"; do
			ip -6 neigh show dev br-lan | grep -q "^$(host_ip6 "$n") .*REACHABLE" || ok=
			hx "$n" ip -6 neigh show dev h"$n" | grep -q "^$GW_IP6 .*REACHABLE" || ok=
		done
		[ -z "$ok" ] || return 0
		for n in "$@"; do
			hx "$n" ping6 -q -c 1 -W 1 $GW_IP6 >/dev/null 2>&1
			ping6 -q -c 1 -W 1 "$(host_ip6 "$n")" >/dev/null 2>&1
		done
		sleep 0.5
		i=$((i + 1))
	done
	return 1
}

gw_v6_up() {
	v6_dev_setup br-lan
	ip -6 addr add $GW_IP6/64 dev br-lan
}

# host_v6 N: host N's IPv6 address.
host_v6() {
	v6_dev_setup h"$1" "$1"
	hx "$1" ip -6 addr add "$(host_ip6 "$1")"/64 dev h"$1"
}

# host_ping6 N COUNT SIZE and gw_ping6 N COUNT SIZE: as host_ping and
# gw_ping over IPv6; a packet of -s N is N + 48 bytes.
host_ping6() {
	hx "$1" ping6 -q -c "$2" -s "$3" -W 2 $GW_IP6 >/tmp/ping.out 2>&1 ||
		{ say "ping6 from host $1 failed:"; sed 's/^/| /' /tmp/ping.out >&3; return 1; }
}

gw_ping6() {
	ping6 -q -c "$2" -s "$3" -W 2 "$(host_ip6 "$1")" >/tmp/ping.out 2>&1 ||
		{ say "ping6 of host $1 failed:"; sed 's/^/| /' /tmp/ping.out >&3; return 1; }
}

# veth_add NAME: adds a veth pair and prints the name of the other end
# (busybox's ip names the peer itself).
veth_add() {
	ip link add "$1" type veth
	ip -o link show "$1" | sed -n "s/^[0-9]*: $1@\([^:]*\):.*/\1/p"
}

host_ip() { echo 192.168.1.$((10 + $1)); }

# learn_hosts GW_MAC N: host 1 sends one frame from each of N made-up source
# addresses to the gateway (qvframes), then waits until the listing holds N.
learn_hosts() {
	hx 1 /lib/qv/qvframes h1 "$1" "$2" >/dev/null || fail "frames from $2 hosts"
	i=0
	while [ "$(tail -n +2 $QV_PROC | wc -l)" -lt "$2" ] && [ $i -lt 100 ]; do
		sleep 0.1
		i=$((i + 1))
	done
	expect "$2 hosts listed" "$(tail -n +2 $QV_PROC | wc -l)" "$2"
}

# host_ping N COUNT SIZE: host N pings the gateway; all replies must come.
host_ping() {
	hx "$1" ping -q -c "$2" -s "$3" -W 2 $GW_IP >/tmp/ping.out 2>&1 ||
		{ say "ping from host $1 failed:"; sed 's/^/| /' /tmp/ping.out >&3; return 1; }
}

# gw_ping N COUNT SIZE: the gateway pings host N.
gw_ping() {
	ping -q -c "$2" -s "$3" -W 2 "$(host_ip "$1")" >/tmp/ping.out 2>&1 ||
		{ say "ping of host $1 failed:"; sed 's/^/| /' /tmp/ping.out >&3; return 1; }
}

# --- listing -------------------------------------------------------------
# row MAC: the listing's line of that host (MAC in uppercase), or nothing.
row() {
	awk -v m="$1" '$1 == m' $QV_PROC
}

# field MAC COLUMN: one column of the host's line (1 mac ... 12 max_tx_rate).
field() {
	row "$1" | awk -v c="$2" '{ print $c }'
}

# Column numbers of the listing.
# shellcheck disable=SC2034 # for the scenario files
C_IFNAME=2 C_IS_AP=3 C_ASSOC=4 C_ONLINE=5 C_AGEING=6 C_RX=7 C_TX=8
# shellcheck disable=SC2034 # for the scenario files
C_RXRATE=9 C_TXRATE=10 C_MAXRX=11 C_MAXTX=12

# lower MAC: the address as the log lines print it.
lower() { echo "$1" | tr 'A-F' 'a-f'; }

# wait_run MAC [TIMEOUT_S]: waits for the next sampler run, seen as a change
# of the host's online_timer; prints the host's line as it stands right after.
# The timeout grows with the slack.
wait_run() {
	local mac=$1 limit=$(( ${2:-6} * 20 * SLACK )) before now i=0
	before=$(field "$mac" $C_ONLINE)
	while [ $i -lt $limit ]; do
		now=$(row "$mac")
		if [ "$(echo "$now" | awk '{ print $5 }')" != "$before" ]; then
			echo "$now"
			return 0
		fi
		sleep 0.05
		i=$((i + 1))
	done
	return 1
}
