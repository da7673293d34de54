# shellcheck shell=dash
# The VM side of bench/hotpath.sh (busybox sh, sourced by the VM's /init after
# the real port's lib.sh): a LAN host behind br-lan and a host behind a
# routed second interface; for quorvane.ko and then the floor module, the
# hosts learned and the neighbour entries made, the addresses of the hook
# entries and of the kernel's text reported, a pause in which the host's
# debugger attaches, then one ping from each host, so that exactly one
# packet passes each hot path while the debugger single-steps it.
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

# hot_one TAG MODULE PRE POST [HOSTS]: MODULE loaded, host 1 learned first
# and then HOSTS - 1 made-up hosts after it (qvframes), so that host 1 is
# the oldest record of its chain and of its index bucket: the worst placed
# for a lookup; then one measured ping each way, as above.
hot_one() {
	local tag=$1 mod=$2 pre=$3 post=$4 hosts=${5:-1} wait
	wait=$(sed -n 's/.*qv\.wait=\([0-9]*\).*/\1/p' /proc/cmdline)
	case $mod in
	quorvane) qv_load || { fail "load quorvane"; return; } ;;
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
	say "qv-hot-ready $tag $(ksym_like "$pre") $(ksym_like "$post")" \
		"$(awk -v m="$mod" '$1 == m { sub(/^0x/, "", $6); printf "%s %x", $6, $2 }' /proc/modules)" \
		"$(ksym _stext) $(ksym _etext)"
	sleep "${wait:-20}"
	hx 1 ping -q -c 1 -W 30 "$GW_IP" >/dev/null || fail "$tag: measured LAN ping"
	sleep 1
	wx ping -q -c 1 -W 30 "$WAN_GW" >/dev/null || fail "$tag: measured WAN ping"
	sleep 1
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
	host_add 1 02:00:00:00:00:11
	wan_add
	echo 0 >/proc/sys/kernel/kptr_restrict
	# the entries of the kernel's hook prototype, or before 4.4 the
	# module's own hook functions (C++ names, the IPv4 ones: the first
	# parameter, unsigned int, follows the name), which the kernel calls there
	pre='qv_pre_routing_entry|_Z[0-9]+quorvane_pre_routingj.*'
	post='qv_post_routing_entry|_Z[0-9]+quorvane_post_routingj.*'
	hot_one quorvane quorvane "$pre" "$post"
	hot_one qvwork qvwork qvw_pre qvw_post
	for n in $(sed -n 's/.*qv\.scale=\([0-9,]*\).*/\1/p' /proc/cmdline | tr ',' ' '); do
		hot_one scale-"$n" quorvane "$pre" "$post" "$n"
	done
	klog_take >/dev/null
}
