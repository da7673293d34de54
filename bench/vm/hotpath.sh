# The VM side of bench/hotpath.sh (busybox sh, sourced by the VM's /init after
# the real port's lib.sh): a LAN host behind br-lan and a host behind a
# routed second interface; for quorvane.ko and then the floor module, the
# hosts learned and the neighbour entries made, the addresses of the hook
# entries and of the kernel's text reported, a pause in which the host's
# debugger attaches, then one ping from each host, so that exactly one
# packet passes each hot path while the debugger single-steps it.
#
# Report lines: "qv-hot-ready MODULE PRE POST BASE SIZE STEXT ETEXT" (BASE and
# SIZE: where the module lies, from /proc/modules), "qv-hot-done MODULE".

SCENARIOS="hotpath"

WAN_IP=10.9.0.2

wan_add() {
	local pid peer
	unshare -n sleep 100000 &
	pid=$!
	echo $pid >/tmp/wan.pid
	while [ "$(readlink /proc/$pid/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.05; done
	peer=$(veth_add wan0)
	ip link set "$peer" netns $pid
	ip addr add 10.9.0.1/24 dev wan0
	ip link set wan0 up
	wx ip link set lo up
	wx ip link set "$peer" name w0
	wx ip addr add $WAN_IP/24 dev w0
	wx ip link set w0 up
}

wx() { nsenter -t "$(cat /tmp/wan.pid)" -n "$@"; }

ksym() { awk -v s="$1" '$3 == s { print $1; exit }' /proc/kallsyms; }

# The address of the first symbol matching the extended regular expression.
ksym_like() { awk -v re="^($1)\$" '$3 ~ re { print $1; exit }' /proc/kallsyms; }

hot_one() {
	local mod=$1 pre=$2 post=$3 wait
	wait=$(sed -n 's/.*qv\.wait=\([0-9]*\).*/\1/p' /proc/cmdline)
	case $mod in
	quorvane) qv_load || { fail "load quorvane"; return; } ;;
	*) insmod /lib/qv/$mod.ko || { fail "load $mod"; return; } ;;
	esac
	# the host becomes known, both neighbour entries resolved
	hx 1 ping -q -c 2 -W 2 $GW_IP >/dev/null || fail "$mod: LAN ping"
	wx ping -q -c 2 -W 2 10.9.0.1 >/dev/null || fail "$mod: WAN ping"
	say "qv-hot-ready $mod $(ksym_like "$pre") $(ksym_like "$post")" \
		"$(awk -v m=$mod '$1 == m { sub(/^0x/, "", $6); printf "%s %x", $6, $2 }' /proc/modules)" \
		"$(ksym _stext) $(ksym _etext)"
	sleep "${wait:-20}"
	hx 1 ping -q -c 1 -W 30 $GW_IP >/dev/null || fail "$mod: measured LAN ping"
	sleep 1
	wx ping -q -c 1 -W 30 10.9.0.1 >/dev/null || fail "$mod: measured WAN ping"
	sleep 1
	say "qv-hot-done $mod"
	case $mod in
	quorvane)
		expect "quorvane counted the LAN host" "$(($(wc -l <$QV_PROC) - 1))" 1
		qv_unload
		;;
	*) rmmod $mod ;;
	esac
}

scenario_hotpath() {
	net_up
	host_add 1 02:00:00:00:00:11
	wan_add
	echo 0 >/proc/sys/kernel/kptr_restrict
	# the entries of the kernel's hook prototype, or before 4.4 the
	# module's own hook functions (C++ names), which the kernel calls there
	hot_one quorvane 'qv_pre_routing_entry|_Z[0-9]+quorvane_pre_routing.*' \
		'qv_post_routing_entry|_Z[0-9]+quorvane_post_routing.*' 
	hot_one qvwork qvw_pre qvw_post
	klog_take >/dev/null
}
