# shellcheck shell=dash
# The VM side of bench/vm-enforce.sh (busybox sh, sourced by the VM's /init
# after the lab's lib.sh): UDP round trips of 64 bytes from a LAN host
# through br-lan and the gateway's routing to a WAN host, with quorvane.ko
# loaded, in rotating order: "off" (no enforcement table), "on" (serve
# --enforce's table, /lib/qv/enforce.nft, holding three other hosts: the
# measured host unthrottled) and "throttled" (the same table with the
# measured host throttled at a rate its round trips never reach). Every round
# trip passes the table's input hook once and its output hook once.
#
# Report lines: "qv-enforce CONFIG ROUND rtts N lost L ns T".

EP_PORT=9000
EP_MAC=02:00:00:00:00:11

ep_value() { sed -n "s/.*qv\.$1=\([0-9]*\).*/\1/p" /proc/cmdline; }

ep_on() {
	case $1 in
	off) ;;
	on) nft -f /lib/qv/enforce.nft ;;
	# host 0a's place (throttle 1M) taken by the measured host, at 1 Gbit/s
	throttled) sed "s/02:00:00:00:00:0a/$EP_MAC/g; s/over 125000 bytes/over 125000000 bytes/" \
		/lib/qv/enforce.nft | nft -f - ;;
	esac
}

ep_off() { [ "$1" = off ] || nft delete table bridge quorvane; }

ep_run() { hx 1 /lib/qv/udpecho ping "$WAN_IP" $EP_PORT "$1" 64; }

scenario_enforce_perf() {
	local count rounds r cfg order out i m
	count=$(ep_value count)
	rounds=$(ep_value rounds)
	count=${count:-2000} rounds=${rounds:-5}
	net_up
	for m in crc32c_generic libcrc32c nfnetlink nf_tables nft_limit nft_meta_bridge; do
		insmod /lib/qv/$m.ko || { fail "insmod $m"; return; }
	done
	host_add 1 $EP_MAC
	hx 1 ip route add default via "$GW_IP"
	wan_add
	echo 1 >/proc/sys/net/ipv4/ip_forward
	wx /lib/qv/udpecho serve $EP_PORT &
	qv_load
	i=0
	until ep_run 1 2>/dev/null | grep -q 'lost 0 '; do
		i=$((i + 1))
		[ $i -lt 50 ] || { fail "echo server answers"; return; }
		sleep 0.1
	done
	ep_run 200 >/dev/null || { fail "warm-up round trips"; return; }
	r=1
	while [ $r -le "$rounds" ]; do
		case $((r % 3)) in
		0) order="off on throttled" ;;
		1) order="on throttled off" ;;
		2) order="throttled off on" ;;
		esac
		for cfg in $order; do
			ep_on "$cfg" || { fail "$cfg on"; return; }
			out=$(ep_run "$count") || { fail "$cfg round $r"; ep_off "$cfg"; return; }
			if [ $r = 1 ] && [ "$cfg" = throttled ]; then
				expect "throttled: the measured host is held" \
					"$(nft list map bridge quorvane up | grep -c "$EP_MAC : jump throttle_up_1")" 1
			fi
			ep_off "$cfg"
			say "qv-enforce $cfg $r $out"
		done
		r=$((r + 1))
	done
	qv_unload
}
