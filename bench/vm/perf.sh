# shellcheck shell=dash
# The VM side of the comparison (busybox sh, sourced by the VM's /init after
# the real port's lib.sh): a LAN host behind br-lan and a WAN host behind a
# routed veth, UDP round trips between them through the gateway, measured
# with nothing loaded, with two empty hooks at the module's hook points (the
# floor), with quorvane.ko and with an nftables per-MAC counter, in rotating
# order, several rounds. Every round trip crosses both hooks of
# the module on br-lan (a counted ingress packet and a counted egress packet
# with its neighbour lookup) and both fast exits on the WAN side.
#
# Each table size of qv.hosts= is measured in turn, with the module's table
# and both nftables sets holding that many hosts (made-up ones besides the
# measured host).
#
# Report lines: "qv-perf HOSTS CONFIG ROUND rtts N lost L ns T".

PERF_PORT=9000

cmdline_value() { sed -n "s/.*qv\.$1=\([0-9]*\).*/\1/p" /proc/cmdline; }

NFT_RULES=/tmp/qv-perf.nft
write_nft_rules() {
	cat >$NFT_RULES <<'EOF'
table netdev qvperf {
	set tx {
		type ether_addr
		flags dynamic
		size 65536
	}
	set rx {
		type ether_addr
		flags dynamic
		size 65536
	}
	chain lan_in {
		type filter hook ingress device "br-lan" priority 0; policy accept;
		meta protocol ip update @tx { ether saddr counter }
	}
	chain lan_out {
		type filter hook egress device "br-lan" priority 0; policy accept;
		meta protocol ip update @rx { ether daddr counter }
	}
}
EOF
}

cfg_on() {
	case $1 in
	none) ;;
	floor) insmod /lib/qv/qvfloor.ko ;;
	module) qv_load ;;
	nft) nft -f $NFT_RULES ;;
	esac
}

cfg_off() {
	case $1 in
	none) ;;
	floor) rmmod qvfloor ;;
	module) qv_unload ;;
	nft) nft delete table netdev qvperf ;;
	esac
}

# One measured run of COUNT round trips of 64 bytes from host 1.
perf_run() {
	hx 1 /lib/qv/udpecho ping "$WAN_IP" $PERF_PORT "$1" 64
}

# fill N CONFIG: N - 1 made-up hosts besides host 1, known to the gateway both
# ways: their frames in through host 1's port (qvframes, each from its own
# MAC) and a datagram from the gateway to each (qvneigh send, through the
# permanent neighbour entries made at setup). Host 1 sends first, so that it
# is the oldest record of its chain: the worst placed for a lookup. A frame
# the veth's backlog dropped is sent again in the next round, while the
# module's table (CONFIG module) shows fewer hosts.
fill() {
	local hosts=$1 round=0 config=$2
	hx 1 ping -q -c 1 -W 2 "$GW_IP" >/dev/null 2>&1 || true
	[ "$hosts" -gt 1 ] || return 0
	while [ $round -lt 5 ]; do
		hx 1 /lib/qv/qvframes h1 "$BR_MAC" $((hosts - 1)) >/dev/null || true
		/lib/qv/qvneigh send $((hosts - 1)) >/dev/null || return 1
		[ "$config" = module ] && [ "$(($(wc -l <"$QV_PROC") - 1))" -lt "$hosts" ] || return 0
		round=$((round + 1))
	done
}

# nft_macs SET: the made-up and real MACs of an nftables set
nft_macs() {
	nft list set netdev qvperf "$1" | grep -o '[0-9a-f][0-9a-f]:[0-9a-f:]*' | grep -c '^..:..:..:..:..:..$'
}

# measure HOSTS ROUNDS COUNT: the rounds of the four configurations with
# HOSTS LAN hosts known to each counter.
measure() {
	local hosts=$1 rounds=$2 count=$3 r cfg order out
	r=1
	while [ $r -le "$rounds" ]; do
		case $((r % 4)) in
		0) order="none floor module nft" ;;
		1) order="floor module nft none" ;;
		2) order="module nft none floor" ;;
		3) order="nft none floor module" ;;
		esac
		for cfg in $order; do
			cfg_on "$cfg" || { fail "$cfg on"; return 1; }
			fill "$hosts" "$cfg" || { fail "$cfg: made-up hosts at $hosts"; cfg_off "$cfg"; return 1; }
			out=$(perf_run "$count") || { fail "$cfg round $r at $hosts hosts"; cfg_off "$cfg"; return 1; }
			if [ $r = 1 ]; then
				case $cfg in
				module)
					expect_range "module counted the host's bytes sent ($hosts hosts)" \
						"$(field "$(echo $PERF_MAC | tr a-f A-F)" "$C_TX")" 1 999999999999
					expect_range "module counted the host's bytes received ($hosts hosts)" \
						"$(field "$(echo $PERF_MAC | tr a-f A-F)" "$C_RX")" 1 999999999999
					expect "module table holds every host ($hosts hosts)" \
						"$(($(wc -l <"$QV_PROC") - 1))" "$hosts"
					;;
				nft)
					nft list set netdev qvperf tx >/tmp/nft.tx
					nft list set netdev qvperf rx >/tmp/nft.rx
					expect "nftables counted the host's frames sent ($hosts hosts)" \
						"$(grep -c "$PERF_MAC counter packets [1-9]" /tmp/nft.tx)" 1
					expect "nftables counted the host's frames received ($hosts hosts)" \
						"$(grep -c "$PERF_MAC counter packets [1-9]" /tmp/nft.rx)" 1
					expect_range "nftables set of senders holds every host ($hosts hosts)" \
						"$(nft_macs tx)" "$hosts" 999999
					expect_range "nftables set of receivers holds every host ($hosts hosts)" \
						"$(nft_macs rx)" "$hosts" 999999
					;;
				esac
			fi
			cfg_off "$cfg"
			say "qv-perf $hosts $cfg $r $out"
		done
		r=$((r + 1))
	done
}

PERF_MAC=02:00:00:00:00:11

# qv.hosts=N,N,...: the table sizes measured, one after the other.
scenario_perf() {
	local count rounds hosts most=1 n i
	count=$(cmdline_value count)
	rounds=$(cmdline_value rounds)
	hosts=$(sed -n 's/.*qv\.hosts=\([0-9,]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
	count=${count:-2000} rounds=${rounds:-5} hosts=${hosts:-1}
	for n in $hosts; do [ "$n" -le "$most" ] || most=$n; done

	for m in crc32c_generic libcrc32c nfnetlink nf_tables; do
		insmod /lib/qv/$m.ko || { fail "insmod $m"; return; }
	done
	net_up
	host_add 1 $PERF_MAC
	# the bridge's address once it has its port
	BR_MAC=$(cat /sys/class/net/br-lan/address)
	hx 1 ip route add default via "$GW_IP"
	wan_add
	echo 1 >/proc/sys/net/ipv4/ip_forward
	# Room for the made-up hosts: their neighbour entries (permanent, on a
	# second subnet of br-lan) and their frames in one burst.
	echo 16384 >/proc/sys/net/core/netdev_max_backlog
	for t in 1 2 3; do echo $((most * 2 + 1024)) >/proc/sys/net/ipv4/neigh/default/gc_thresh$t; done
	ip addr add 10.128.255.254/16 dev br-lan
	if [ "$most" -gt 1 ]; then
		/lib/qv/qvneigh add br-lan $((most - 1)) >/dev/null || { fail "neighbour entries"; return; }
	fi
	wx /lib/qv/udpecho serve $PERF_PORT &
	write_nft_rules
	say "qv-perf-setup count $count rounds $rounds hosts $hosts"

	# The echo server answers once it has bound its port.
	i=0
	until perf_run 1 2>/dev/null | grep -q 'lost 0 '; do
		i=$((i + 1))
		[ $i -lt 50 ] || { fail "echo server answers"; return; }
		sleep 0.1
	done
	# Warm-up: the neighbour entries and caches of every path.
	perf_run 200 >/dev/null || { fail "warm-up round trips"; return; }

	for n in $hosts; do
		measure "$n" "$rounds" "$count" || return
	done
	klog_take >/dev/null
}
