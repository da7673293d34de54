# shellcheck shell=dash
# What the listing shows of a download under software flow offload, sourced
# by the VM's /init after lib.sh and scenarios.sh. The initramfs needs nft
# with its libraries and the netfilter modules of OFFLOAD_MODULES in /lib/qv
# (run.sh puts them there on Debian's amd64 kernel).
#
# A WAN host in its own namespace behind wan0, routed through the gateway,
# serves a file; LAN host 1 downloads it over HTTP three times: with no
# flowtable, with an nftables flowtable for the forwarded TCP flows of
# br-lan and wan0, and with the same flowtable but host 1's flows kept out
# of it. The host's own nftables counters (input and output, in its
# namespace) are the truth the listing is held to. An offloaded flow's
# packets after its first few go from the flowtable's ingress hook straight
# to the output device, past the IPv4 hooks where the module counts, so the
# listing shows only those first packets.

# shellcheck disable=SC2034 # read by run.sh
OFFLOAD_SCENARIOS="offload"
OFFLOAD_MODULES="crc32c_generic libcrc32c nfnetlink nf_tables nf_defrag_ipv4 nf_defrag_ipv6 nf_conntrack nft_ct nf_flow_table nf_flow_table_inet nft_flow_offload"
OFFLOAD_KIB=4096

# offload_wan_up: the WAN host serves the file, host 1 routes through the
# gateway.
offload_wan_up() {
	wan_add
	hx 1 ip route add default via "$GW_IP"
	echo 1 >/proc/sys/net/ipv4/ip_forward
	mkdir -p /tmp/www
	dd if=/dev/zero of=/tmp/www/blob bs=1024 count="$OFFLOAD_KIB" 2>/dev/null
	wx httpd -p 80 -h /tmp/www
}

# The forwarding firewall: $1 is "none", "all" (every forwarded TCP flow
# into the flowtable) or "not-host1" (all but host 1's).
offload_rules() {
	nft delete table inet qvoff 2>/dev/null
	[ "$1" != none ] || return 0
	local match="ip protocol tcp"
	[ "$1" != not-host1 ] || match="ip saddr != $(host_ip 1) ip daddr != $(host_ip 1) ip protocol tcp"
	nft -f - <<EOF
table inet qvoff {
	flowtable f {
		hook ingress priority 0
		devices = { br-lan, wan0 }
	}
	chain forward {
		type filter hook forward priority 0; policy accept;
		$match flow add @f
	}
}
EOF
}

# host_counter DIRECTION: bytes of IPv4 through host 1's input or output.
host_counter() {
	hx 1 nft list chain ip qvhost "$1" | sed -n 's/.*counter packets [0-9]* bytes \([0-9]*\).*/\1/p'
}

# percent PART WHOLE: PART as a percentage of WHOLE, one decimal.
percent() {
	awk -v p="$1" -v w="$2" 'BEGIN { if (w > 0) printf "%.1f%%", 100 * p / w; else print "-" }'
}

# offload_counters: host 1's rx and tx in the listing, and its own input
# and output counters.
offload_counters() {
	echo "$(field "$M1" "$C_RX") $(field "$M1" "$C_TX") $(host_counter input) $(host_counter output)"
}

# offload_download MODE: the download under MODE; sets got_rx, got_tx (the
# listing's growth) and true_rx, true_tx (the host's counters' growth).
offload_download() {
	local rx0 tx0 hin0 hout0
	offload_rules "$1" || { fail "$1: nft rules"; return 1; }
	rx0=$(field "$M1" "$C_RX") tx0=$(field "$M1" "$C_TX")
	hin0=$(host_counter input) hout0=$(host_counter output)
	hx 1 wget -q -O /tmp/blob.got "http://$WAN_IP/blob" ||
		{ fail "$1: download"; return 1; }
	expect "$1: the whole file came" "$(wc -c </tmp/blob.got)" $((OFFLOAD_KIB * 1024))
	rm -f /tmp/blob.got
	# the connection's last segments may still be on their way: take the
	# four counters once two readings half a second apart agree
	offload_counters >/tmp/cnt.a
	i=0
	while [ $i -lt $((40 * SLACK)) ]; do
		sleep 0.5
		offload_counters >/tmp/cnt.b
		cmp -s /tmp/cnt.a /tmp/cnt.b && break
		mv /tmp/cnt.b /tmp/cnt.a
		i=$((i + 1))
	done
	cmp -s /tmp/cnt.a /tmp/cnt.b || fail "$1: the counters settle"
	# shellcheck disable=SC2046 # the four counters
	set -- "$1" $(cat /tmp/cnt.a)
	got_rx=$(($2 - rx0)) got_tx=$(($3 - tx0))
	true_rx=$(($4 - hin0)) true_tx=$(($5 - hout0))
	say "figure: $1: listing rx $got_rx tx $got_tx bytes; host received $true_rx sent $true_tx bytes" \
		"(rx $(percent $got_rx $true_rx), tx $(percent $got_tx $true_tx))"
}

scenario_offload() {
	local m
	for m in $OFFLOAD_MODULES; do insmod /lib/qv/"$m".ko || fail "insmod $m"; done
	net_up
	host_add 1 "$M1"
	offload_wan_up
	hx 1 nft -f - <<'EOF'
table ip qvhost {
	chain input { type filter hook input priority 0; policy accept; counter; }
	chain output { type filter hook output priority 0; policy accept; counter; }
}
EOF
	qv_load
	host_ping 1 1 56

	offload_download none || return
	expect "no flowtable: rx is every byte the host received" "$got_rx" "$true_rx"
	expect "no flowtable: tx is every byte the host sent" "$got_tx" "$true_tx"

	offload_download all || return
	# only the packets before the flow entered the flowtable (and its end)
	expect_range "flowtable: rx shows under a tenth of the download" "$got_rx" 0 $((true_rx / 10))
	# the host's ACKs are fewer, so its handshake and request weigh more
	expect_range "flowtable: tx shows under a quarter" "$got_tx" 0 $((true_tx / 4))

	offload_download not-host1 || return
	expect "host kept out of the flowtable: rx exact" "$got_rx" "$true_rx"
	expect "host kept out of the flowtable: tx exact" "$got_tx" "$true_tx"

	offload_rules none
	qv_unload
}
