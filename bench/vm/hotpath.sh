# shellcheck shell=dash
# The VM side of bench/hotpath.sh (busybox sh, sourced by the VM's /init after
# the real port's lib.sh): a LAN host behind br-lan and a host behind a
# routed second interface; for quorvane.ko and then the floor module, the
# hosts learned and the neighbour entries made, the addresses of the hook
# entries and of the kernel's text reported, a pause in which the host's
# debugger attaches, then one ping from each host, so that exactly one
# packet passes each hot path while the debugger single-steps it.
#
# Then the IPv6 paths with the IPv6 hooks: quorvane.ko loaded with ipv6=1
# and the floor, one ping6 from the LAN host to the gateway (ingress6, and
# the reply egress6, the host's neighbour entry confirmed); and the IPv4
# paths once more with quorvane.ko loaded with ipv6=1 (tag quorvane-v6on).
#
# Then, for each host count N of qv.scale=, quorvane.ko again with N hosts,
# the measured one the worst placed (tag scale-N).
#
# Report lines: "qv-hot-ready TAG PRE POST BASE SIZE STEXT ETEXT" (BASE and
# SIZE: where the module lies, from /proc/modules), "qv-hot-done TAG"; TAG is
# the module's name or scale-N.

ksym() { awk -v s="$1" '$3 == s { print $1; exit }' /proc/kallsyms; }

# The address of the first symbol matching the extended regular expression;
# of alternatives (A|B), the first that any symbol matches.
ksym_like() {
	local re a
	for re in $(echo "$1" | tr '|' ' '); do
		a=$(awk -v re="^($re)\$" '$3 ~ re { print $1; exit }' /proc/kallsyms)
		[ -z "$a" ] || { echo "$a"; return; }
	done
}

# ksym_first RE...: the address of the first RE's symbol that exists (the
# module has the hook-state entries and the old-style hooks both, and the
# kernel calls the entries where it has them).
ksym_first() {
	local re a
	for re in "$@"; do
		a=$(ksym_like "$re")
		[ -z "$a" ] || { echo "$a"; return; }
	done
}

# HOT_ARGS: the parameters of the module's load; HOT_V6=1: the measured
# packets are one ping6 between host 1 and the gateway.
HOT_ARGS=
HOT_V6=

# hot_one TAG MODULE PRE POST [HOSTS]: MODULE loaded, host 1 learned first
# and then HOSTS - 1 made-up hosts after it (qvframes), so that host 1 is
# the oldest record of its chain and of its index bucket: the worst placed
# for a lookup; then one measured ping each way, as above.
hot_one() {
	local tag=$1 mod=$2 pre=$3 post=$4 hosts=${5:-1} wait
	wait=$(sed -n 's/.*qv\.wait=\([0-9]*\).*/\1/p' /proc/cmdline)
	# shellcheck disable=SC2086
	case $mod in
	quorvane) qv_load $HOT_ARGS || { fail "load quorvane"; return; } ;;
	*) insmod /lib/qv/"$mod".ko || { fail "load $mod"; return; } ;;
	esac
	# the host becomes known, both neighbour entries resolved
	hx 1 ping -q -c 2 -W 2 "$GW_IP" >/dev/null || fail "$tag: LAN ping"
	wx ping -q -c 2 -W 2 "$WAN_GW" >/dev/null || fail "$tag: WAN ping"
	# a frame the veth's backlog dropped is sent again in the next round
	local round=0
	while [ "$hosts" -gt 1 ] && [ "$(($(wc -l <"$QV_PROC") - 1))" -lt "$hosts" ] && [ $round -lt 5 ]; do
		hx 1 /lib/qv/qvframes h1 "$(cat /sys/class/net/br-lan/address)" $((hosts - 1)) >/dev/null
		sleep 1
		round=$((round + 1))
	done
	# shellcheck disable=SC2086 # each is a list of alternatives
	say "qv-hot-ready $tag $(set -f; ksym_first $pre) $(set -f; ksym_first $post)" \
		"$(awk -v m="$mod" '$1 == m { sub(/^0x/, "", $6); printf "%s %x", $6, $2 }' /proc/modules)" \
		"$(ksym _stext) $(ksym _etext)"
	sleep "${wait:-20}"
	if [ -n "$HOT_V6" ]; then
		hx 1 ping6 -q -c 1 -W 30 "$GW_IP6" >/dev/null || fail "$tag: measured LAN ping6"
		sleep 1
	else
		hx 1 ping -q -c 1 -W 30 "$GW_IP" >/dev/null || fail "$tag: measured LAN ping"
		sleep 1
		wx ping -q -c 1 -W 30 "$WAN_GW" >/dev/null || fail "$tag: measured WAN ping"
		sleep 1
	fi
	say "qv-hot-done $tag"
	case $mod in
	quorvane)
		expect "$tag: quorvane counted the LAN hosts" "$(($(wc -l <"$QV_PROC") - 1))" "$hosts"
		qv_unload
		;;
	*) rmmod "$mod" ;;
	esac
}

# QV_SCALE (the host counts of the scaling runs) comes from qv.scale=N,N,...
scenario_hotpath() {
	net_up
	gw_v6_up
	host_add 1 02:00:00:00:00:11
	host_v6 1
	# no router solicitations: they go on for as long as no router answers,
	# at growing intervals, and one would be the IPv6 packet a hook sees
	echo 0 >/proc/sys/net/ipv6/conf/br-lan/router_solicitations
	hx 1 sh -c 'echo 0 >/proc/sys/net/ipv6/conf/h1/router_solicitations'
	wan_add
	echo 0 >/proc/sys/kernel/kptr_restrict
	# the entries of the kernel's hook prototype, or before 4.4 the
	# module's own hook functions (C++ names: "j", the hook number's
	# unsigned int, ends the name), which the kernel calls there
	pre='qv_pre_routing_entry _Z[0-9]+quorvane_pre_routingj.*'
	post='qv_post_routing_entry _Z[0-9]+quorvane_post_routingj.*'
	hot_one quorvane quorvane "$pre" "$post"
	hot_one qvwork qvwork qvw_pre qvw_post
	# both neighbour entries confirmed, for an hour: no probe of neighbour
	# discovery is the first IPv6 packet a hook sees
	v6_reachable 1 || fail "IPv6 neighbour entries not confirmed"
	HOT_ARGS=ipv6=1 HOT_V6=1
	hot_one quorvane6 quorvane 'qv_pre_routing6_entry _Z[0-9]+quorvane_pre_routing6j.*' \
		'qv_post_routing6_entry _Z[0-9]+quorvane_post_routing6j.*'
	hot_one qvwork6 qvwork qvw_pre6 qvw_post6
	HOT_V6=
	hot_one quorvane-v6on quorvane "$pre" "$post"
	HOT_ARGS=
	for n in $(sed -n 's/.*qv\.scale=\([0-9,]*\).*/\1/p' /proc/cmdline | tr ',' ' '); do
		hot_one scale-"$n" quorvane "$pre" "$post" "$n"
	done
	klog_take >/dev/null
}
