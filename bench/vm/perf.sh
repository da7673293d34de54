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
# Report lines: "qv-perf CONFIG ROUND rtts N lost L ns T".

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

scenario_perf() {
	local count rounds hosts n r cfg order out mac=02:00:00:00:00:11 i
	count=$(cmdline_value count)
	rounds=$(cmdline_value rounds)
	hosts=$(cmdline_value hosts)
	count=${count:-2000} rounds=${rounds:-5} hosts=${hosts:-1}

	for m in crc32c_generic libcrc32c nfnetlink nf_tables; do
		insmod /lib/qv/$m.ko || { fail "insmod $m"; return; }
	done
	net_up
	host_add 1 $mac
	hx 1 ip route add default via "$GW_IP"
	wan_add
	echo 1 >/proc/sys/net/ipv4/ip_forward
	# More LAN hosts, each known to the gateway: they fill the module's
	# table and the nftables sets as busier LANs would.
	n=2
	while [ $n -le "$hosts" ]; do
		host_add $n "$(printf '02:00:00:01:%02x:%02x' $((n / 256)) $((n % 256)))"
		n=$((n + 1))
	done
	wx /lib/qv/udpecho serve $PERF_PORT &
	write_nft_rules
	say "qv-perf-setup count $count rounds $rounds hosts $hosts"

	# The extra hosts send once while each counter runs, so each table
	# holds them all during the measured runs.
	learn_all() {
		n=2
		while [ $n -le "$hosts" ]; do
			hx $n ping -q -c 1 -W 1 "$GW_IP" >/dev/null 2>&1 || true
			n=$((n + 1))
		done
	}

	# The echo server answers once it has bound its port.
	i=0
	until perf_run 1 2>/dev/null | grep -q 'lost 0 '; do
		i=$((i + 1))
		[ $i -lt 50 ] || { fail "echo server answers"; return; }
		sleep 0.1
	done
	# Warm-up: the neighbour entries and caches of every path.
	perf_run 200 >/dev/null || { fail "warm-up round trips"; return; }

	r=1
	while [ $r -le "$rounds" ]; do
		case $((r % 4)) in
		0) order="none floor module nft" ;;
		1) order="floor module nft none" ;;
		2) order="module nft none floor" ;;
		3) order="nft none floor module" ;;
		esac
		for cfg in $order; do
			cfg_on "$cfg" || { fail "$cfg on"; return; }
			learn_all
			out=$(perf_run "$count") || { fail "$cfg round $r"; cfg_off "$cfg"; return; }
			if [ $r = 1 ]; then
				case $cfg in
				module)
					expect_range "module counted the host's bytes sent" \
						"$(field "$(echo $mac | tr a-f A-F)" "$C_TX")" 1 999999999999
					expect_range "module counted the host's bytes received" \
						"$(field "$(echo $mac | tr a-f A-F)" "$C_RX")" 1 999999999999
					expect "module table holds every host" \
						"$(($(wc -l <"$QV_PROC") - 1))" "$hosts"
					;;
				nft)
					nft list set netdev qvperf tx >/tmp/nft.tx
					nft list set netdev qvperf rx >/tmp/nft.rx
					expect "nftables counted the host's frames sent" \
						"$(grep -c "$mac counter packets [1-9]" /tmp/nft.tx)" 1
					expect "nftables counted the host's frames received" \
						"$(grep -c "$mac counter packets [1-9]" /tmp/nft.rx)" 1
					;;
				esac
			fi
			cfg_off "$cfg"
			say "qv-perf $cfg $r $out"
		done
		r=$((r + 1))
	done
	klog_take >/dev/null
}
