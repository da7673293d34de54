# shellcheck shell=dash
# The scenarios, run the same on every kernel. Each one boots a fresh VM,
# sets up br-lan and its hosts, drives traffic of known sizes, and checks
# the figures of /proc/quorvane and the module's kernel log lines exactly.
# An IPv4 ping of -s N is an (N + 28)-byte packet at both hooks.

# shellcheck disable=SC2034 # read by run.sh
SCENARIOS="network load_unload count unresolved delete writes many_hosts rates wall_clock flood_counts flood_unload cycles flood_table looped_multicast"
# Kernel command-line words of a scenario's boot: writes, which needs no
# IPv6, boots with the kernel's IPv6 turned off and checks ipv6=1 there.
# shellcheck disable=SC2034 # read by run.sh
BOOT_writes="ipv6.disable=1"

M1=00:1A:2B:3C:4D:01
M2=00:1A:2B:3C:4D:02
# 00:11:22:33:44:55 and AA:BB:CC:DD:EE:FF share bucket 8 of the table
MB1=00:11:22:33:44:55
MB2=AA:BB:CC:DD:EE:FF

# The test network itself, without the module: the hosts reach the gateway
# and each other, and the gateway's ARP table holds their own MACs.
scenario_network() {
	net_up
	host_add 1 $M1
	host_add 2 $M2
	expect "host 1 pings the gateway" "$(host_ping 1 2 56 && echo ok)" ok
	expect "host 2 pings host 1" "$(hx 2 ping -q -c 2 -W 2 "$(host_ip 1)" >/dev/null && echo ok)" ok
	expect "gateway pings host 2" "$(gw_ping 2 2 56 && echo ok)" ok
	expect "ARP entry of host 1" "$(ip neigh show "$(host_ip 1)" dev br-lan | awk '{ print toupper($3) }')" "$M1"
	expect "no module loaded" "$(qv_loaded && echo yes || echo no)" no
	# br-lan is in the all-hosts group alone (224.0.0.1, which is never
	# reported), when the kernel has IPv4 multicast at all
	if [ -e /proc/net/igmp ]; then
		expect "no multicast group of the gateway's own" \
			"$(awk '/br-lan/ { on = 1; next } /^[0-9]/ { on = 0 } on { printf "%s ", $1 }' /proc/net/igmp)" "010000E0 "
	fi
}

# Load and unload with no traffic: the two log lines, the file's mode, the
# header alone, byte-at-a-time reads, the module's identity, no file after;
# the cap's parameter and the figures' file.
scenario_load_unload() {
	net_up
	# the module's .modinfo strings: licence, name, and the two parameters
	tr '\0' '\n' <"$QV_KO" | grep -E '^(license|name|parm|parmtype)=' | sed 's/^\(parm=[^:]*\):.*/\1/' |
		sort >/tmp/modinfo.got
	printf 'license=GPL\nname=quorvane\nparm=ipv6\nparm=max_hosts\n' >/tmp/modinfo.want
	expect_file "module information" /tmp/modinfo.got /tmp/modinfo.want
	klog_take >/dev/null
	# a cap that is no number, or above the limit: no load, nothing left
	# (an insmod may try a second way to load after the first failed: each
	# attempt logs the lines again)
	for bad in abc 1048577 -1; do
		expect "load refused with max_hosts=$bad" "$(qv_load max_hosts=$bad 2>/dev/null && echo loaded || echo refused)" refused
		expect "nothing registered after max_hosts=$bad" "$(qv_loaded || test -e "$QV_PROC" || test -e "$QV_STATS" || echo none)" none
		klog_take >/tmp/refusal.log
		expect "the refusal of max_hosts=$bad is logged" \
			"$(grep -c "quorvane: max_hosts takes a number from 0 (no cap) to 1048576" /tmp/refusal.log | awk '{ print ($1 > 0) }') $(grep -c "\`$bad' invalid for parameter \`max_hosts'" /tmp/refusal.log | awk '{ print ($1 > 0) }')" "1 1"
	done
	qv_load
	expect_log "load line" "quorvane.ko installed "
	expect "module listed" "$(qv_loaded && echo yes)" "yes"
	P=/sys/module/quorvane/parameters/max_hosts
	expect "cap parameter" "$(stat -c '%A %u' $P) $(cat $P)" "-rw-r--r-- 0 8192"
	expect "cap above the limit refused" "$(echo 2000000 >$P 2>/dev/null && echo taken || echo refused) $(cat $P)" "refused 8192"
	expect "cap written" "$(echo 0x400 >$P && cat $P)" 1024
	# the gateway's own traffic may count in arp_miss: names and cap only
	expect "figures' file" "$(stat -c '%A %u' "$QV_STATS") $(awk '{ printf "%s ", $1 }' "$QV_STATS")" \
		"-r--r--r-- 0 hosts max_hosts refused no_memory arp_miss log_suppressed "
	expect "figures' values" "$(awk '$2 !~ /^[0-9]+$/ || NF != 2 { bad++ } $1 == "max_hosts" { print $2 } END { print bad + 0 }' "$QV_STATS" | tr '\n' ' ')" "1024 0 "
	expect "figures' file refuses a write" "$(echo 5 >"$QV_STATS" 2>/dev/null && echo taken || echo refused) $(head -n 1 "$QV_STATS")" "refused hosts 0"
	echo 8192 >$P
	klog_take >/dev/null
	expect "file mode" "$(stat -c '%A %u' "$QV_PROC")" "-rw-r--r-- 0"
	printf '%s\n' "$HEADER" >/tmp/header.want
	cat "$QV_PROC" >/tmp/list.got
	expect_file "header alone" /tmp/list.got /tmp/header.want
	expect "header is 121 bytes" "$(wc -c <"$QV_PROC")" 121
	dd if="$QV_PROC" bs=1 2>/dev/null >/tmp/list.bytes
	expect_file "byte-at-a-time read" /tmp/list.bytes /tmp/header.want
	qv_unload
	expect_log "unload line" "quorvane.ko uninstalled"
	expect "file gone" "$(test -e "$QV_PROC" && echo present || echo absent)" absent
	expect "figures' file gone" "$(test -e "$QV_STATS" && echo present || echo absent)" absent
	expect "module gone" "$(qv_loaded && echo yes || echo no)" no
	# load and unload at once, before the first sampler run
	qv_load
	qv_unload
	expect_log "quick load and unload" "quorvane.ko installed " "quorvane.ko uninstalled"
	# unload while the file is open and half read: the open file survives
	# the module and fails its reads with -EIO
	qv_load
	exec 4<"$QV_PROC"
	dd bs=10 count=1 <&4 2>/dev/null >/tmp/part.got
	expect "first bytes of an open file" "$(cat /tmp/part.got)" "mac:  ifna"
	qv_unload
	expect "module gone with the file open" "$(qv_loaded && echo yes || echo no)" no
	expect "read after unload" "$(dd bs=10 count=1 <&4 2>&1 >/dev/null | grep -c 'Input/output error')" 1
	exec 4<&-
	expect_log "unload with the file open" "quorvane.ko installed " "quorvane.ko uninstalled"
}

# Learning and counting: the first packet learned and not counted, exact
# bytes both ways after K pings, gateway-originated (process context) and
# forwarded (softirq) egress, bridged traffic between hosts not seen, the
# listing order within a bucket.
scenario_count() {
	net_up
	host_add 1 $M1
	host_add 2 $M2
	qv_load
	klog_take >/dev/null
	expect "header alone before traffic" "$(cat "$QV_PROC")" "$HEADER"

	host_ping 1 1 56
	expect_log "first packet adds the host" "quorvane_add_entry: adding $(lower $M1)."
	expect "ifname" "$(field $M1 "$C_IFNAME")" br-lan
	expect "is_ap, assoc" "$(field $M1 "$C_IS_AP") $(field $M1 "$C_ASSOC")" "0 1"
	expect "first packet not counted" "$(field $M1 "$C_TX")" 0
	expect "reply to the first packet counted" "$(field $M1 "$C_RX")" 84

	host_ping 1 5 100
	expect "tx after 5 pings of 128 bytes" "$(field $M1 "$C_TX")" 640
	expect "rx after 5 replies" "$(field $M1 "$C_RX")" $((84 + 640))
	host_ping 1 3 1000
	expect "tx after 3 pings of 1028 bytes" "$(field $M1 "$C_TX")" $((640 + 3084))
	expect "rx after 3 replies" "$(field $M1 "$C_RX")" $((724 + 3084))

	# the gateway's own ping: egress in the ping process's context
	gw_ping 1 4 200
	expect "rx after the gateway's 4 pings of 228 bytes" "$(field $M1 "$C_RX")" $((3808 + 912))
	expect "tx after the host's 4 replies" "$(field $M1 "$C_TX")" $((3724 + 912))

	# host 2 pings host 1 across the bridge: no IPv4 packet enters the gateway
	hx 2 ping -q -c 3 -s 100 "$(host_ip 1)" >/dev/null
	expect "bridged traffic not seen" "$(row $M2)" ""
	expect "bridged traffic not counted" "$(field $M1 "$C_TX") $(field $M1 "$C_RX")" "4636 4720"
	host_ping 2 2 300
	expect "second host learned" "$(field $M2 "$C_TX") $(field $M2 "$C_RX")" "328 $((2 * 328))"

	# forwarded traffic: a WAN side outside the bridge
	wan_add
	hx 1 ip route add default via "$GW_IP"
	echo 1 >/proc/sys/net/ipv4/ip_forward
	hx 1 ping -q -c 3 -s 500 -W 2 "$WAN_IP" >/dev/null
	expect "forwarded: tx of the host" "$(field $M1 "$C_TX")" $((4636 + 3 * 528))
	expect "forwarded: rx of the replies (softirq egress)" "$(field $M1 "$C_RX")" $((4720 + 3 * 528))
	wx ping -q -c 2 -s 64 -W 2 "$(host_ip 1)" >/dev/null
	expect "WAN pings the host: rx counted, tx of replies counted" \
		"$(field $M1 "$C_RX") $(field $M1 "$C_TX")" "$((6304 + 2 * 92)) $((6220 + 2 * 92))"

	# two hosts in bucket 8: the newer is listed first
	host_add 3 $MB1
	host_add 4 $MB2
	host_ping 3 1 56
	host_ping 4 1 56
	expect "bucket order newest first" "$(awk -v a=$MB1 -v b=$MB2 '$1 == a || $1 == b { printf "%s ", $1 }' "$QV_PROC")" "$MB2 $MB1 "
	expect_log "log of the counting" \
		"quorvane_add_entry: adding $(lower $M2)." \
		"quorvane_add_entry: adding $(lower $MB1)." \
		"quorvane_add_entry: adding $(lower $MB2)."
	expect "line count" "$(wc -l <"$QV_PROC")" 5
	# where the kernel validates locking, it has seen the table lock taken
	if [ -e /proc/lockdep ]; then
		expect "table lock known to the lock validator" \
			"$(grep -c '^[^ ].*: quorvane_lock$' /proc/lockdep)" 1
	fi
	qv_unload
	expect_log "unload with hosts" "quorvane.ko uninstalled"
}

# A destination with no neighbour entry: the two log lines, nothing counted;
# another interface logs nothing.
scenario_unresolved() {
	net_up
	host_add 1 $M1
	qv_load
	host_ping 1 2 56
	klog_take >/dev/null
	ping -q -c 1 -W 1 192.168.1.99 >/dev/null 2>&1
	# 192.168.1.99 = 3232235875, 192.168.1.1 = 3232235777
	expect_log "unresolved destination" "arp not find ..." "ip.dest:3232235875, ip.src:3232235777"
	peer=$(veth_add wan0)
	ip addr add 10.9.0.1/24 dev wan0
	ip link set wan0 up
	ip link set "$peer" up
	ping -q -c 1 -W 1 10.9.0.77 >/dev/null 2>&1
	expect_log "another interface: nothing logged"
	expect "known host unchanged" "$(field $M1 "$C_TX") $(field $M1 "$C_RX")" "84 168"
	expect "no record for the unresolved address" "$(wc -l <"$QV_PROC")" 2
	qv_unload
	expect_log "unload" "quorvane.ko uninstalled"
	dual_stack
}

# Dual stack, in the unresolved scenario's boot: host 1 speaks IPv4 and
# IPv6, host 3 IPv6 alone; both ways, both families, known sizes. With
# ipv6=0 the module counts the IPv4 bytes alone and host 3 never appears;
# with ipv6=1 both families count into host 1's row and host 3 appears.
# The counts are taken after a first exchange that teaches the hosts, as
# differences; where the guest has nft, a per-host counter of each family in
# the same two hooks is the independent count, read at the same moment. A
# kernel without IPv6 checks that ipv6=1 still loads and counts IPv4.
M3=00:1A:2B:3C:4D:03
dual_stack() {
	local x v4 v6 only6 nft='' d1 d3 n m
	if [ ! -e /proc/net/if_inet6 ]; then
		dual_stack_no_ipv6
		return
	fi
	gw_v6_up
	host_v6 1
	host_add 3 $M3 v6only
	host_v6 3
	for m in crc32c_generic libcrc32c nfnetlink nf_tables; do
		[ ! -e /lib/qv/$m.ko ] || insmod /lib/qv/$m.ko 2>/dev/null
	done
	if command -v nft >/dev/null && dual_stack_nft; then nft=yes; fi
	say "figure: dual stack checked against nft: ${nft:-no}"
	# confirmed neighbour entries both ways before the module counts
	# anything: no probe of neighbour discovery joins the counted traffic
	expect "dual stack: neighbour entries of the hosts and the gateway confirmed" \
		"$(v6_reachable 1 3 && echo yes)" yes
	v4=$((3 * 128 + 2 * 428)) # 3 pings of -s 100 from host 1, 2 of -s 400 to it
	v6=$((3 * 248 + 2 * 348)) # the same over IPv6 with -s 200 and -s 300
	only6=$((2 * 548 + 648))  # host 3: 2 pings of -s 500, 1 to it of -s 600
	for x in 0 1; do
		qv_load ipv6=$x
		expect "ipv6=$x: parameter" \
			"$(stat -c %A /sys/module/quorvane/parameters/ipv6) $(cat /sys/module/quorvane/parameters/ipv6)" \
			"-r--r--r-- $([ $x = 1 ] && echo Y || echo N)"
		host_ping 1 1 56
		host_ping6 3 1 56
		dual_stack_take /tmp/ds.before
		host_ping 1 3 100
		host_ping6 1 3 200
		gw_ping6 1 2 300
		gw_ping 1 2 400
		host_ping6 3 2 500
		gw_ping6 3 1 600
		dual_stack_take /tmp/ds.after
		d1=$(dual_stack_delta $M1)
		d3=$(dual_stack_delta $M3)
		if [ $x = 0 ]; then
			expect "ipv6=0: host 1 counts IPv4 alone (tx rx)" "$d1" "$v4 $v4"
			expect "ipv6=0: the IPv6-only host is not listed" "$(row $M3)" ""
		else
			expect "ipv6=1: host 1 counts both families (tx rx)" "$d1" "$((v4 + v6)) $((v4 + v6))"
			expect "ipv6=1: the IPv6-only host is listed and counted (tx rx)" "$d3" "$only6 $only6"
			expect "ipv6=1: one row per MAC" "$(awk -v m=$M1 '$1 == m' "$QV_PROC" | wc -l)" 1
		fi
		if [ -n "$nft" ]; then
			n=$(dual_stack_nft_delta 1 ipv4)
			[ $x = 0 ] || n=$(dual_stack_sum "$n" "$(dual_stack_nft_delta 1 ipv6)")
			expect "ipv6=$x: host 1 equals nft's count in the same hooks" "$d1" "$n"
			[ $x = 0 ] ||
				expect "ipv6=1: host 3 equals nft's count in the same hooks" "$d3" "$(dual_stack_nft_delta 3 ipv6)"
		fi
		qv_unload
	done
	qv_log >/dev/null
	qv_load ipv6=1
	ping6 -q -c 1 -W 1 fd00::99 >/dev/null 2>&1
	expect "ipv6=1: a next hop without a neighbour entry counts as a miss" \
		"$(awk '$1 == "arp_miss" { print $2 }' "$QV_STATS")" 1
	expect "ipv6=1: and is logged" "$(klog_take | grep -c '^nd not find')" 1
	qv_unload
	klog_take >/dev/null
}

# A kernel without IPv6 (writes boots with it turned off): ipv6=1 loads,
# says so once and counts host 1's IPv4 (MAC $1, default M1) as ever.
dual_stack_no_ipv6() {
	local mac=${1:-$M1}
	say "figure: dual stack: this kernel has no IPv6"
	klog_take >/dev/null
	expect "no IPv6: ipv6=1 loads" "$(qv_load ipv6=1 && echo loaded)" loaded
	klog_take >/tmp/nov6.log
	expect "no IPv6: said once" \
		"$(grep -c '^quorvane: IPv6 is not available in this kernel; counting IPv4 only$' /tmp/nov6.log)" 1
	host_ping 1 1 56
	host_ping 1 2 100
	expect "no IPv6: IPv4 counted (tx rx)" "$(field "$mac" "$C_TX") $(field "$mac" "$C_RX")" "256 340"
	qv_unload
	klog_take >/dev/null
}

# Per-host counters of each family in the module's hooks: by source MAC of
# unicast frames entering from br-lan, by the host's addresses (its own and
# its link-local one) leaving through it.
dual_stack_ll() { hx "$1" ip -6 addr show dev "h$1" | sed -n 's/.*inet6 \(fe80:[^/]*\)\/.*/\1/p' | head -n 1; }

dual_stack_nft() {
	nft -f - <<EOF
table inet qvds {
	chain pre {
		type filter hook prerouting priority 0; policy accept;
		iifname "br-lan" pkttype host ether saddr $M1 meta nfproto ipv4 counter
		iifname "br-lan" pkttype host ether saddr $M1 meta nfproto ipv6 counter
		iifname "br-lan" pkttype host ether saddr $M3 meta nfproto ipv6 counter
	}
	chain post {
		type filter hook postrouting priority 0; policy accept;
		oifname "br-lan" ip daddr $(host_ip 1) counter
		oifname "br-lan" ip6 daddr { $(host_ip6 1), $(dual_stack_ll 1) } counter
		oifname "br-lan" ip6 daddr { $(host_ip6 3), $(dual_stack_ll 3) } counter
	}
}
EOF
}

# dual_stack_take FILE: the listing and the nft counters at one moment.
dual_stack_take() {
	{
		cat "$QV_PROC"
		! command -v nft >/dev/null || nft list table inet qvds 2>/dev/null
	} >"$1"
}

# dual_stack_delta MAC: "tx rx" of the host between the two takes.
dual_stack_delta() {
	awk -v m="$1" '$1 == m { print $8, $7 }' /tmp/ds.before >/tmp/ds.b
	awk -v m="$1" '$1 == m { print $8, $7 }' /tmp/ds.after >/tmp/ds.a
	[ -s /tmp/ds.a ] || { echo "not listed"; return; }
	[ -s /tmp/ds.b ] || echo "0 0" >/tmp/ds.b
	paste -d ' ' /tmp/ds.a /tmp/ds.b | awk '{ print $1 - $3, $2 - $4 }'
}

# dual_stack_nft_delta N FAMILY: "tx rx" of host N in one family by nft.
dual_stack_nft_delta() {
	local mac sel f tx rx
	if [ "$1" = 1 ]; then mac=$(lower $M1); else mac=$(lower $M3); fi
	if [ "$2" = ipv4 ]; then sel="ip daddr $(host_ip "$1") "; else sel="ip6 daddr { $(host_ip6 "$1")"; fi
	for f in /tmp/ds.before /tmp/ds.after; do
		tx=$(grep "pkttype host ether saddr $mac meta nfproto $2 counter" $f | sed 's/.* bytes \([0-9]*\).*/\1/')
		rx=$(grep "$sel" $f | sed 's/.* bytes \([0-9]*\).*/\1/')
		echo "${tx:-0} ${rx:-0}"
	done | awk 'NR == 1 { t = $1; r = $2 } NR == 2 { print $1 - t, $2 - r }'
}

dual_stack_sum() { echo "$1 $2" | awk '{ print $1 + $3, $2 + $4 }'; }

# Deleting through the proc file: root may, nobody may not; the host comes
# back with zero counters.
scenario_delete() {
	net_up
	host_add 1 $M1
	host_add 2 $M2
	qv_load
	host_ping 1 3 56
	host_ping 2 2 56
	klog_take >/dev/null
	expect "nobody reads the listing" "$(su -s /bin/sh nobody -c "cat $QV_PROC" | grep -c '^00:1A:2B:3C:4D:0')" 2
	expect "nobody may not write" "$(su -s /bin/sh nobody -c "/lib/qv/qvwrite $QV_PROC '$(lower $M1)\n'")" "open: -13"
	expect "still listed after the refused write" "$(field $M1 "$C_TX")" 168
	expect "root deletes" "$(/lib/qv/qvwrite "$QV_PROC" "$(lower $M1)\n")" "write: 18"
	expect_log "deleting line" "quorvane_del_entry: deleting $(lower $M1)."
	expect "host gone" "$(row $M1)" ""
	expect "other host kept" "$(field $M2 "$C_TX")" 84
	expect "deleting an absent host" "$(/lib/qv/qvwrite "$QV_PROC" "$(lower $M1)\n")" "write: 18"
	expect_log "absent host: nothing logged"
	t_back=$(uptime_ms)
	host_ping 1 1 56
	online=$(field $M1 "$C_ONLINE")
	# the sampler runs every 2 s: as many runs as fit in the time since the
	# host's return, each adding 2 (on a fast kernel, one run: 0..2)
	runs=$(( ($(uptime_ms) - t_back) / 2000 + 1 ))
	expect_log "the host returns" "quorvane_add_entry: adding $(lower $M1)."
	expect "returned with tx zero" "$(field $M1 "$C_TX") $(field $M1 "$C_TXRATE") $(field $M1 "$C_MAXTX")" "0 0 0"
	expect "returned: only the reply since" "$(field $M1 "$C_RX")" 84
	expect_range "returned: online_timer restarted" "$online" 0 $((2 * runs))
	expect "uppercase command deletes" "$(/lib/qv/qvwrite "$QV_PROC" "$M2")" "write: 17"
	expect_log "deleting line (uppercase)" "quorvane_del_entry: deleting $(lower $M2)."
	qv_unload
	expect_log "unload" "quorvane.ko uninstalled"
}

# The delete command's parse and its error codes, on a host present in the
# table (aa:bb:cc:dd:ee:ff) so that a wrong parse would delete it.
scenario_writes() {
	net_up
	host_add 1 $MB2
	qv_load
	host_ping 1 1 56
	klog_take >/dev/null
	# text | count (empty: its length) | result; none of these may delete
	while IFS='|' read -r text count want; do
		# an empty count: none given, qvwrite writes the text's length
		got=$(/lib/qv/qvwrite "$QV_PROC" "$text" ${count:+"$count"})
		expect "write '$text' ${count:+count $count}" "$got" "write: $want"
	done <<'EOF'
aa :bb:cc:dd:ee:ff||-14
aaa:bb:cc:dd:ee:f||-14
aa-bb-cc-dd-ee-ff||-14
aa:bb:cc:dd:ee||-14
hello||-14
\n||-14
|0|-14
aa:bb:cc:dd:ee:ff\n\n\n||-22
aa:bb:cc:dd:ee:ff|20|-22
aa:bb:cc:dd:ee:ff|4096|-22
a:b:c:d:e:f||11
  aa:bb:cc:dd:ee:fe||19
aa: bb:cc:dd:ee:fe||18
aa:bb:cc:dd:ee:fef||18
EOF
	expect "bad buffer" "$(/lib/qv/qvwrite "$QV_PROC" -fault 17)" "write: -14"
	expect_log "no deletion by a refused or foreign write"
	expect "host still there" "$(field $MB2 "$C_RX")" 84
	# the accepted forms that name the host
	for text in 'aa:bb:cc:dd:ee:ff' '  aa:bb:cc:dd:ee:ff' 'aa: bb:cc:dd:ee:ff' 'AA:BB:CC:DD:EE:FFF' 'aa:bb:cc:dd:ee:ff\n'; do
		host_ping 1 1 56
		klog_take >/dev/null
		len=$(printf '%b' "$text" | wc -c)
		expect "write '$text'" "$(/lib/qv/qvwrite "$QV_PROC" "$text")" "write: $len"
		expect_log "'$text' deletes" "quorvane_del_entry: deleting aa:bb:cc:dd:ee:ff."
	done
	qv_unload
	expect_log "unload" "quorvane.ko uninstalled"
	case " $(cat /proc/cmdline) " in
	*" ipv6.disable=1 "*)
		expect "ipv6.disable=1: the kernel has no IPv6" \
			"$([ -e /proc/net/if_inet6 ] && echo present || echo absent)" absent
		dual_stack_no_ipv6 $MB2
		;;
	esac
}

# Eighty hosts, learned one after the other through one port (the host's
# namespace takes a new MAC and address for each): a listing longer than the
# sequence file's first buffer comes out whole, byte-at-a-time reads agree
# with one large read, lines are ordered by bucket and newest first within
# a bucket, and deleting every other host leaves the rest in that order.
MANY=80
many_mac() { printf '02:00:5E:%02X:%02X:%02X' $(($1 * 37 % 256)) $(($1 * 11 % 256)) "$1"; }

scenario_many_hosts() {
	net_up
	host_add 1 $M1
	qv_load
	# every adding line is checked: the packet path's limiter off
	echo 0 >/proc/sys/net/core/message_cost
	klog_take >/dev/null
	: >/tmp/macs.order
	i=1
	while [ $i -le $MANY ]; do
		mac=$(many_mac $i)
		echo "$mac" >>/tmp/macs.order
		# a fresh MAC and address: the host asks for the gateway's MAC
		# with them, so the gateway's reply finds the new neighbour
		hx 1 sh -c "ip link set h1 down; ip link set h1 address $mac; ip addr flush dev h1;
			ip addr add 192.168.1.$((100 + i))/24 dev h1; ip link set h1 up;
			ping -q -c 1 -W 2 $GW_IP >/dev/null" || fail "ping from $mac"
		i=$((i + 1))
	done
	: >/tmp/log.want
	while read -r mac; do
		printf 'quorvane_add_entry: adding %s.\n' "$(lower "$mac")" >>/tmp/log.want
	done </tmp/macs.order
	qv_log >/tmp/log.got
	expect_file "$MANY adding lines in order" /tmp/log.got /tmp/log.want
	cat "$QV_PROC" >/tmp/list.whole
	expect "line count" "$(wc -l </tmp/list.whole)" $((MANY + 1))
	expect_range "longer than one page" "$(wc -c </tmp/list.whole)" 4097 100000
	expect "first line is the header" "$(head -n 1 /tmp/list.whole)" "$HEADER"
	expect "every host line whole" "$(tail -n +2 /tmp/list.whole | awk 'NF != 12 || $2 != "br-lan" || $7 != 84 || $8 != 0 || !/  $/' | wc -l)" 0
	dd if="$QV_PROC" bs=1 2>/dev/null >/tmp/list.bytes
	# the sampler may run between the two opens: compare what it never writes
	awk '{ print $1, $2, $3, $4, $7, $8 }' /tmp/list.whole >/tmp/cols.whole
	awk '{ print $1, $2, $3, $4, $7, $8 }' /tmp/list.bytes >/tmp/cols.bytes
	expect_file "byte-at-a-time read" /tmp/cols.bytes /tmp/cols.whole
	expect_order "order: bucket, then newest first" /tmp/macs.order
	# delete every other host
	i=0
	: >/tmp/macs.kept
	while read -r mac; do
		if [ $((i % 2)) = 0 ]; then
			r=$(/lib/qv/qvwrite "$QV_PROC" "$(lower "$mac")")
			[ "$r" = "write: 17" ] || fail "delete $mac: $r"
		else
			echo "$mac" >>/tmp/macs.kept
		fi
		i=$((i + 1))
	done </tmp/macs.order
	expect "deleting lines" "$(qv_log | grep -c '^quorvane_del_entry: deleting ')" $((MANY / 2))
	expect "line count after the deletes" "$(wc -l <"$QV_PROC")" $((MANY / 2 + 1))
	expect_order "order after the deletes" /tmp/macs.kept
	echo 5 >/proc/sys/net/core/message_cost
	qv_unload
	expect_log "unload" "quorvane.ko uninstalled"
}

# expect_order DESC FILE: the listing holds exactly the MACs of FILE (in the
# order they were learned), ordered by the table's bucket function and, in a
# bucket, newest first.
expect_order() {
	awk 'function hex(h) { return index("0123456789ABCDEF", substr(h, 1, 1)) * 16 + index("0123456789ABCDEF", substr(h, 2, 1)) - 17 }
	{
		n = split($1, b, ":")
		for (k = 1; k <= 6; k++) v[k] = hex(b[k])
		a = v[1] + v[2] * 256 + v[3] * 65536 + v[4] * 16777216
		c = v[3] + v[4] * 256 + v[5] * 65536 + v[6] * 16777216
		d = (c - (a * 4) % 4294967296 + 4294967296) % 4294967296
		printf "%02d %06d %s\n", int(d / 268435456), 999999 - NR, $1
	}' "$2" | sort | awk '{ print $3 }' >/tmp/order.want
	tail -n +2 "$QV_PROC" | awk '{ print $1 }' >/tmp/order.got
	expect_file "$1" /tmp/order.got /tmp/order.want
}

# Rates, peaks and timers after sampler runs. The host pings the gateway
# every 0.5 s with 1000-byte packets, so a 2 s period holds 4 of them each
# way; real timing moves a packet across a period boundary now and then, so a
# full period may hold 3 to 5 (the one-period slack that is allowed; SLACK
# packets either way, 1 to 7 on a slow kernel booted with a slack of 3). Every
# run is observed (online_timer steps by exactly 2), each rate is a whole
# number of packets, and the bytes that the runs account for add up exactly
# to the counters.
scenario_rates() {
	net_up
	host_add 1 $M1
	qv_load
	host_ping 1 1 972
	wait_run $M1 >/tmp/run || { fail "first sampler run"; return; }
	# shellcheck disable=SC2046 # the fields of the host's line
	set -- $(cat /tmp/run)
	# the reply to the learning ping is the only byte count so far
	expect "first run: online_timer, ageing_timer" "$5 $6" "2 1"
	# the learning packet is not counted; its reply is, but usually within
	# the tick in which the record was made, and equal stamps read as idle:
	# rx_rate is 500 or 0
	expect "first run: tx_rate and its peak" "${10} ${12}" "0 0"
	case "$9 ${11}" in
	"500 500" | "0 0") pass "first run: rx_rate and its peak ($9)" ;;
	*) fail "first run: rx_rate and its peak: got '$9 ${11}', want '500 500' or '0 0'" ;;
	esac
	base_rx=$7 base_tx=$8 online=2 age=$6 max_rx=${11} max_tx=${12}
	sum_rx=0 sum_tx=0 runs=0
	rate_low=$(( (4 - SLACK) * 500 )) rate_high=$(( (4 + SLACK) * 500 ))
	hx 1 ping -q -i 0.5 -c 16 -s 972 "$GW_IP" >/dev/null 2>&1 &
	ping_pid=$!
	while [ $runs -lt 12 ]; do
		wait_run $M1 >/tmp/run || { fail "sampler run $runs"; break; }
		alive=no
		kill -0 $ping_pid 2>/dev/null && alive=yes
		observe_run
		if [ $alive = yes ]; then
			# on a slow kernel, starting the ping takes up to a period:
			# the first one may hold none of its packets
			low=$rate_low
			[ $runs != 1 ] || [ "$SLACK" = 1 ] || low=0
			expect_range "run $runs: tx_rate of 4 +- $SLACK packets a period" "$tx_rate" $low $rate_high
			expect_range "run $runs: rx_rate of 4 +- $SLACK packets a period" "$rx_rate" $low $rate_high
		else
			break
		fi
	done
	wait $ping_pid
	# the run after the ping ended takes what was left
	wait_run $M1 >/tmp/run || fail "run after the traffic"
	observe_run
	expect "all 16 pings each way accounted by the runs" "$sum_tx $sum_rx" "16000 16000"
	expect "counters" "$(( $(field $M1 "$C_TX") - base_tx )) $(( $(field $M1 "$C_RX") - base_rx ))" "16000 16000"
	for n in 1 2 3; do
		wait_run $M1 >/tmp/run || fail "idle run $n"
		observe_run
		expect "idle run $n: rates" "$rx_rate $tx_rate" "0 0"
	done
	# the line of the last run, not a later read that another run may move
	expect "ageing_timer after the idle runs" "$age" "$(awk '{ print $6 }' /tmp/run)"
	expect_range "ageing_timer counts the idle runs" "$age" 3 4
	qv_unload
}

# observe_run: checks one sampler run's line (in /tmp/run) against the run
# before: online_timer +2, ageing_timer cleared by traffic and counting
# silence, peaks as the running maximum, rates of whole 1000-byte packets.
observe_run() {
	# shellcheck disable=SC2046 # the fields of the host's line
	set -- $(cat /tmp/run)
	runs=$((runs + 1))
	online=$((online + 2))
	rx_rate=$9 tx_rate=${10}
	expect "run $runs: online_timer steps by 2" "$5" $online
	if [ "$tx_rate" = 0 ]; then age=$((age + 1)); else age=0; fi
	expect "run $runs: ageing_timer" "$6" $age
	expect "run $runs: rates are whole packets" "$((rx_rate % 500)) $((tx_rate % 500))" "0 0"
	[ "$rx_rate" -gt "$max_rx" ] && max_rx=$rx_rate
	[ "$tx_rate" -gt "$max_tx" ] && max_tx=$tx_rate
	expect "run $runs: peaks" "${11} ${12}" "$max_rx $max_tx"
	sum_rx=$((sum_rx + 2 * rx_rate)) sum_tx=$((sum_tx + 2 * tx_rate))
}

# The sampler keeps to the wall clock. A step backward delays the next run
# by the size of the step, which a timer on the monotonic clock would not.
# A step forward past the due time must never delay the run; that it comes
# at once also needs the kernel to reprogram the timer on the CPU that made
# the step, which 6.1 does only for other CPUs (clock_was_set() calls them
# with smp_call_function_many()), so on these one-CPU machines the run comes
# at its old due time, 2 s after the previous one, at the latest. Times are
# taken on /proc/uptime, which steps do not move. A run may come up to 600 ms
# late (1500 ms after the backward step) and, seen by polling, 500 ms
# early, times SLACK.
scenario_wall_clock() {
	net_up
	host_add 1 $M1
	qv_load
	host_ping 1 1 56
	wait_run $M1 >/dev/null || { fail "first sampler run"; return; }
	t0=$(uptime_ms)
	date -s "@$(( $(date +%s) + 30 ))" >/dev/null
	wait_run $M1 >/dev/null || fail "run after the step forward"
	t1=$(uptime_ms)
	late=$((600 * SLACK)) early=$((500 * SLACK))
	expect_range "step forward: next run no later than due (ms)" $((t1 - t0)) 0 $((2000 + late))
	wait_run $M1 >/dev/null || fail "run after that"
	t1=$(uptime_ms)
	date -s "@$(( $(date +%s) - 4 ))" >/dev/null
	wait_run $M1 12 >/dev/null || fail "run after the step backward"
	t2=$(uptime_ms)
	expect_range "step backward by 4 s: next run 6 s after the last (ms)" $((t2 - t1)) $((6000 - early)) $((6000 + 1500 * SLACK))
	wait_run $M1 >/dev/null || fail "run after that"
	t3=$(uptime_ms)
	expect_range "then the 2 s period again (ms)" $((t3 - t2)) $((2000 - early)) $((2000 + late))
	qv_unload
}

# uptime_ms: milliseconds since boot.
uptime_ms() {
	awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime
}

# Exact counts under load from both contexts at once: two hosts flood-ping
# the gateway (ingress and the replies' egress, in softirq) while the
# gateway's own ping floods host 1 (egress in the ping process, which the
# softirq work keeps interrupting). Every request a ping sent reaches the
# other side and is answered, so the counters must grow by exactly the
# transmitted counts that the pings report, times the packet sizes.
scenario_flood_counts() {
	net_up
	host_add 1 $M1
	host_add 2 $M2
	qv_load
	host_ping 1 1 56
	host_ping 2 1 56
	tx1=$(field $M1 "$C_TX") rx1=$(field $M1 "$C_RX") tx2=$(field $M2 "$C_TX") rx2=$(field $M2 "$C_RX")
	hx 1 ping -q -A -s 1400 -w 5 "$GW_IP" >/tmp/p1.out 2>&1 &
	p1=$!
	hx 2 ping -q -A -s 64 -w 5 "$GW_IP" >/tmp/p2.out 2>&1 &
	p2=$!
	ping -q -A -s 1000 -w 5 "$(host_ip 1)" >/tmp/p3.out 2>&1 &
	p3=$!
	wait $p1 $p2 $p3
	sleep 1
	sent() { sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' "$1"; }
	n1=$(sent /tmp/p1.out) n2=$(sent /tmp/p2.out) n3=$(sent /tmp/p3.out)
	say "transmitted: host 1 $n1, host 2 $n2, gateway $n3"
	expect_range "host 1 flooded" "$n1" 50 10000000
	expect_range "host 2 flooded" "$n2" 50 10000000
	expect_range "gateway flooded" "$n3" 50 10000000
	expect "host 1: tx" $(( $(field $M1 "$C_TX") - tx1 )) $((n1 * 1428 + n3 * 1028))
	expect "host 1: rx" $(( $(field $M1 "$C_RX") - rx1 )) $((n1 * 1428 + n3 * 1028))
	expect "host 2: tx" $(( $(field $M2 "$C_TX") - tx2 )) $((n2 * 92))
	expect "host 2: rx" $(( $(field $M2 "$C_RX") - rx2 )) $((n2 * 92))
	qv_unload
}

# Unloading while flood pings run both ways, then loading again under the
# same flood.
scenario_flood_unload() {
	net_up
	host_add 1 $M1
	host_add 2 $M2
	qv_load
	# the pings go on until the last unload, however long a slow guest
	# takes to get there
	hx 1 ping -q -A -s 1400 "$GW_IP" >/dev/null 2>&1 &
	p1=$!
	hx 2 ping -q -A -s 64 "$GW_IP" >/dev/null 2>&1 &
	p2=$!
	ping -q -A -s 1000 "$(host_ip 1)" >/dev/null 2>&1 &
	p3=$!
	sleep 2
	expect "counting under flood" "$( [ "$(field $M1 "$C_TX")" -gt 0 ] && echo yes)" yes
	qv_unload
	expect "file gone under flood" "$(test -e "$QV_PROC" && echo present || echo absent)" absent
	qv_load
	# the pings relearn both hosts within their next packets: wait for that
	# rather than for a fixed time a slow guest may need more than
	i=0
	while [ "$(row $M1 | wc -l) $(row $M2 | wc -l)" != "1 1" ] && [ $i -lt $((50 * SLACK)) ]; do
		sleep 0.1
		i=$((i + 1))
	done
	expect "relearned under flood" "$(row $M1 | wc -l) $(row $M2 | wc -l)" "1 1"
	qv_unload
	kill $p1 $p2 $p3 2>/dev/null
	wait $p1 $p2 $p3 2>/dev/null
	qv_log >/tmp/log.got
	expect "load and unload lines" "$(grep -c '^quorvane.ko ' /tmp/log.got)" 4
	expect "last line" "$(tail -n 1 /tmp/log.got)" "quorvane.ko uninstalled"
}

# Fifty load/unload cycles with traffic flowing, some of them unloading
# around the sampler's first run.
scenario_cycles() {
	net_up
	host_add 1 $M1
	hx 1 ping -q -i 0.05 -s 100 -w 60 "$GW_IP" >/dev/null 2>&1 &
	pid=$!
	klog_take >/dev/null
	i=0 bad=0
	while [ $i -lt 50 ]; do
		qv_load || bad=$((bad + 1))
		[ -e "$QV_PROC" ] || bad=$((bad + 1))
		head -n 1 "$QV_PROC" >/dev/null
		# every tenth cycle unloads when the first sampler run is due
		[ $((i % 10)) != 9 ] || sleep 2
		qv_unload || bad=$((bad + 1))
		[ -e "$QV_PROC" ] && bad=$((bad + 1))
		i=$((i + 1))
	done
	kill $pid 2>/dev/null
	wait $pid
	expect "50 cycles without a failed step" $bad 0
	qv_log | grep '^quorvane.ko ' >/tmp/log.got
	: >/tmp/log.want
	i=0
	while [ $i -lt 50 ]; do
		printf '%s\n%s\n' "quorvane.ko installed " "quorvane.ko uninstalled" >>/tmp/log.want
		i=$((i + 1))
	done
	expect_file "load and unload lines alternate, 50 each" /tmp/log.got /tmp/log.want
}
