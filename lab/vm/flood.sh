# shellcheck shell=dash
# The table under a hostile LAN, sourced by the VM's /init after lib.sh and
# scenarios.sh (whose SCENARIOS list names these): a MAC flood against the
# cap, and the gateway's own looped-back multicast. The initramfs needs
# qvframes and qvmcast in /lib/qv.

STATS_NAMES="hosts max_hosts refused no_memory arp_miss log_suppressed"
FLOOD_FRAMES=100000
FLOOD_CAP=1000
# The unbounded round learns a record for every frame, and the bridge an
# entry: on the emulated MIPS guests, where that takes minutes, it sends
# 10 000 frames (still more than the default cap, 8192). The debug kernel
# (SLACK above 1) takes a frame in about 15 ms under its checkers: there
# the rounds send 2000 and 1200 frames, enough for its checkers to see
# records made, refused and freed, beyond the cap.
FLOOD_UNBOUNDED=100000
[ "$(uname -m)" = x86_64 ] || FLOOD_UNBOUNDED=10000
if [ "$SLACK" != 1 ]; then FLOOD_FRAMES=2000 FLOOD_UNBOUNDED=1200; fi

# stat_of NAME FILE: a value of a copy of the stats file.
stat_of() { awk -v n="$1" '$1 == n { print $2 }' "$2"; }

# stats_whole FILE: the stats file's six lines, in order, each "name value"
# with an unsigned decimal value; prints "ok" or what is wrong.
stats_whole() {
	awk -v names="$STATS_NAMES" '
		BEGIN { n = split(names, want, " ") }
		NF != 2 || $1 != want[NR] || $2 !~ /^[0-9]+$/ { bad = bad " line " NR ": \"" $0 "\"" }
		END { if (NR != n) bad = bad " " NR " lines"; print bad == "" ? "ok" : bad }' "$1"
}

# listing_whole FILE: the header, then host lines of 12 fields on br-lan with
# the two trailing blanks; prints the number of host lines, or "bad". With
# grep, not awk: the MIPS guests' processor has no FPU, and busybox awk's
# numbers are doubles, so awk takes milliseconds a line there (each
# floating-point instruction is emulated by the kernel).
HEX='[0-9A-F][0-9A-F]'
LINE_RE="^$HEX:$HEX:$HEX:$HEX:$HEX:$HEX  br-lan"
i=0
while [ $i -lt 10 ]; do LINE_RE="$LINE_RE  [0-9][0-9]*"; i=$((i + 1)); done
LINE_RE="$LINE_RE  \$"
listing_whole() {
	[ "$(head -n 1 "$1")" = "$HEADER" ] || { echo bad; return; }
	if [ "$(tail -n +2 "$1" | grep -cv "$LINE_RE")" = 0 ]; then
		echo $(($(wc -l <"$1") - 1))
	else
		echo bad
	fi
}

# rx_packets DEV: frames a port of br-lan took from its veth peer (a veth
# counts on the receiving end what its peer's transmit did not drop).
rx_packets() { cat /sys/class/net/"$1"/statistics/rx_packets; }

# tx_dropped N: frames host N's interface dropped (a full backlog).
tx_dropped() { hx "$1" cat /proc/net/dev | tr ':' ' ' | awk -v d=h"$1" '$1 == d { print $13 }'; }

# fdb_entries: the bridge's forwarding database, in entries of 16 bytes.
fdb_entries() { echo $(( $(wc -c </sys/class/net/br-lan/brforward) / 16 )); }

# slab_kib: the kernel's slab memory (/proc/meminfo); slab_objects FILE: the
# active objects of every slab cache, where the kernel has /proc/slabinfo.
slab_kib() { awk '$1 == "Slab:" { print $2 }' /proc/meminfo; }
slab_objects() {
	if [ -r /proc/slabinfo ]; then
		awk 'NR > 2 { print $1, $2 }' /proc/slabinfo >"$1"
	else
		: >"$1"
	fi
}

# slab_growth BEFORE AFTER: the two caches that gained the most active
# objects between two slab_objects files, as "OBJECTS NAME OBJECTS NAME";
# kmemleak's own cache (an object for every allocation it tracks, on the
# debug kernel) aside.
slab_growth() {
	awk 'NR == FNR { was[$1] = $2; next } $1 == "kmemleak_object" { next }
		{
			d = $2 - was[$1]
			if (d > max) { max2 = max; name2 = name; max = d; name = $1 }
			else if (d > max2) { max2 = d; name2 = $1 }
		}
		END { print max + 0, (name == "" ? "-" : name), max2 + 0, (name2 == "" ? "-" : name2) }' "$1" "$2"
}

# learning: the flood port's MAC learning (1 or 0); always 1 on a kernel
# that cannot turn it off (before 3.11)
learning() { cat /sys/class/net/lan2/brport/learning 2>/dev/null || echo 1; }

# flood_port_up: namespace 2 behind port lan2, without an address and with
# IPv6 off, so that the only frames it sends are the flood's.
flood_port_up() {
	ns_add host2 h2 lan2
	ip link set lan2 master br-lan
	ip link set lan2 up
	if [ -e /proc/sys/net/ipv6 ]; then
		hx 2 sh -c 'echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6; echo 1 >/proc/sys/net/ipv6/conf/h2/disable_ipv6'
	fi
	hx 2 ip link set h2 up
}

# flood_pinger: host 1 pings the gateway in rounds of twenty while
# /tmp/flood.on exists, appending each round's transmitted count to
# /tmp/flood.pings. A round ends once every reply came or 2 s passed.
flood_pinger() {
	: >/tmp/flood.pings
	while [ -e /tmp/flood.on ]; do
		hx 1 ping -q -c 20 -i 0.1 -W 2 "$GW_IP" 2>/dev/null |
			sed -n 's/^\([0-9]*\) packets transmitted.*/\1/p' >>/tmp/flood.pings
	done
}

# stats_settled FILE: waits until two readings of the stats file 0.2 s apart
# are the same (the last frames leave the backlogs), leaving it in FILE.
stats_settled() {
	local i=0
	cat "$QV_STATS" >"$1"
	while [ $i -lt $((50 * SLACK)) ]; do
		sleep 0.2
		cat "$QV_STATS" >/tmp/stats.again
		cmp -s "$1" /tmp/stats.again && return 0
		mv /tmp/stats.again "$1"
		i=$((i + 1))
	done
	return 1
}

# flood_round CAP FRAMES FIRST: loads the module with max_hosts=CAP, learns
# host 1, then sends FRAMES frames from as many new MACs (numbered from
# FIRST: new to the bridge too) through lan2 while host 1
# pings, reading the listing and the stats file meanwhile; checks the table,
# the counts, the log and the slab against what the cap allows, and that
# unloading leaves nothing.
flood_round() {
	local cap=$1 frames=$2 first=$3 start gw t0 t1 secs reads=0 bad_reads='' n
	local lan2_0 lan2_1 drop_0 drop_1 fdb_0 fdb_1 kib_0 kib_1
	start=$(uptime_ms)
	gw=$(cat /sys/class/net/br-lan/address)
	klog_take >/dev/null
	qv_load max_hosts="$cap" || { fail "cap $cap: load"; return; }
	expect "cap $cap: the parameter" "$(cat /sys/module/quorvane/parameters/max_hosts)" "$cap"
	host_ping 1 1 56 || fail "cap $cap: host 1 learned"
	cat "$QV_STATS" >/tmp/stats.0
	expect "cap $cap: stats file whole before the flood" "$(stats_whole /tmp/stats.0)" ok
	expect "cap $cap: host 1 alone, nothing refused" \
		"$(stat_of hosts /tmp/stats.0) $(stat_of max_hosts /tmp/stats.0) $(stat_of refused /tmp/stats.0)" "1 $cap 0"
	tx0=$(field "$M1" "$C_TX") rx0=$(field "$M1" "$C_RX")
	lan2_0=$(rx_packets lan2) drop_0=$(tx_dropped 1) fdb_0=$(fdb_entries)
	slab_objects /tmp/slab.0
	kib_0=$(slab_kib)
	qv_log >/dev/null
	klog_take >/dev/null
	t0=$(uptime_ms)
	touch /tmp/flood.on
	flood_pinger &
	local pinger=$!
	hx 2 /lib/qv/qvframes h2 "$gw" "$frames" "$first" >/tmp/flood.sent 2>&1 &
	local sender=$!
	# read the stats file, the listing and the stats file again while the
	# frames come: the table only grows, so the listing's count lies
	# between the two readings
	while kill -0 $sender 2>/dev/null; do
		cat "$QV_STATS" >/tmp/s.a
		cat "$QV_PROC" >/tmp/l.during
		cat "$QV_STATS" >/tmp/s.b
		reads=$((reads + 1))
		n=$(listing_whole /tmp/l.during)
		if [ "$(stats_whole /tmp/s.a)$(stats_whole /tmp/s.b)" != okok ] || [ "$n" = bad ] ||
			[ "$n" -lt "$(stat_of hosts /tmp/s.a)" ] || [ "$n" -gt "$(stat_of hosts /tmp/s.b)" ] ||
			{ [ "$cap" != 0 ] && [ "$n" -gt "$cap" ]; }; then
			bad_reads="$bad_reads read $reads: $(stats_whole /tmp/s.a)/$(stats_whole /tmp/s.b) listing $n of $(stat_of hosts /tmp/s.a)..$(stat_of hosts /tmp/s.b);"
		fi
		# three times is enough, and on a single emulated processor each
		# read takes time from the flood
		[ $reads -lt 3 ] || wait $sender
	done
	wait $sender
	rm -f /tmp/flood.on
	wait $pinger
	stats_settled /tmp/stats.1 || fail "cap $cap: the stats settle after the flood"
	cat "$QV_PROC" >/tmp/l.after
	t1=$(uptime_ms)
	lan2_1=$(rx_packets lan2) drop_1=$(tx_dropped 1) fdb_1=$(fdb_entries)
	slab_objects /tmp/slab.1
	kib_1=$(slab_kib)
	sent=$(sed -n 's/^sent //p' /tmp/flood.sent)
	delivered=$((lan2_1 - lan2_0))
	pings=$(awk '{ s += $1 } END { print s + 0 }' /tmp/flood.pings)
	pings_in=$((pings - (drop_1 - drop_0)))
	secs=$(( (t1 - t0 + 999) / 1000 ))
	say "figure: cap $cap: $sent frames sent, $delivered delivered by the bridge in ${secs}s;" \
		"host 1: $pings pings, $pings_in reached the gateway; $reads listings read during the flood"
	expect "cap $cap: every frame sent" "$sent" "$frames"
	# a kernel whose veth queues to a backlog that the flood overruns
	# (4.14: up to half, more on a busy host) drops some: the checks take
	# what the bridge delivered, of which a capped round needs more than
	# the cap to fill the table
	expect_range "cap $cap: the bridge delivered enough" "$delivered" $((cap > 0 ? cap + 1 : 1)) "$frames"
	expect_range "cap $cap: listings read during the flood" $reads 1 100000
	expect "cap $cap: listing and stats read whole during the flood" "${bad_reads:-ok}" ok
	expect "cap $cap: stats file whole after the flood" "$(stats_whole /tmp/stats.1)" ok
	if [ "$cap" = 0 ]; then
		learned=$((1 + delivered)) refused=0
	else
		learned=$cap refused=$((delivered - (cap - 1)))
	fi
	expect "cap $cap: hosts" "$(stat_of hosts /tmp/stats.1)" "$learned"
	expect "cap $cap: listed" "$(listing_whole /tmp/l.after)" "$learned"
	expect "cap $cap: refused: the frames that found the table full" "$(stat_of refused /tmp/stats.1)" $refused
	expect "cap $cap: no_memory, arp_miss" "$(stat_of no_memory /tmp/stats.1) $(stat_of arp_miss /tmp/stats.1)" \
		"$(stat_of no_memory /tmp/stats.0) $(stat_of arp_miss /tmp/stats.0)"
	# shellcheck disable=SC2046 # the fields of host 1's line
	set -- $(grep "^$M1 " /tmp/l.after)
	expect "cap $cap: host 1 still listed" "$2" br-lan
	set -- "$7" "$8"
	expect_range "cap $cap: host 1 pinged during the flood" "$pings_in" 1 1000000
	# every request that reached the gateway adds 84 bytes to tx_bytes and
	# its reply 84 to rx_bytes; where host 1's interface dropped frames,
	# some of them may have been its ARP or IPv6 frames, not pings
	expect "cap $cap: host 1's counters: a reply counted for every request" \
		"$(($1 - rx0)) $((($2 - tx0) % 84))" "$(($2 - tx0)) 0"
	expect_range "cap $cap: host 1's requests counted: those that reached the gateway" \
		$((($2 - tx0) / 84)) "$pings_in" "$pings"
	# net_ratelimit(): message_burst lines per message_cost seconds. A
	# window begins at the first line after the last one ended, so the
	# flood's secs meet at most secs / cost + 2 of them: the one open when
	# it began and those begun during it
	local burst cost windows allowed lines notes
	burst=$(cat /proc/sys/net/core/message_burst) cost=$(cat /proc/sys/net/core/message_cost)
	windows=$((secs / cost + 2))
	allowed=$((burst * windows))
	klog_take >/tmp/klog.flood
	lines=$(grep -cE '^(quorvane_|arp not find|ip\.dest:)' /tmp/klog.flood)
	notes=$(grep -c 'callbacks suppressed' /tmp/klog.flood)
	say "figure: cap $cap: kernel log: $(wc -l </tmp/klog.flood) lines ($lines of the module, $notes suppression notes)," \
		"log_suppressed $(stat_of log_suppressed /tmp/stats.1)"
	expect_range "cap $cap: the module's log lines within the limiter's allowance" "$lines" 0 $allowed
	expect_range "cap $cap: the whole log grew by no more" "$(wc -l </tmp/klog.flood)" 0 $((allowed + windows))
	# every packet-path line was either written or counted as suppressed:
	# at least one line per host learned during the flood
	expect_range "cap $cap: lines written and suppressed cover the hosts learned" \
		$((lines + $(stat_of log_suppressed /tmp/stats.1) - $(stat_of log_suppressed /tmp/stats.0))) $((learned - 1)) 100000000
	# the bridge learns every source address it sees, unless told not to
	say "figure: cap $cap: bridge forwarding database: $fdb_0 entries before the flood, $fdb_1 after"
	if [ "$(learning)" = 1 ]; then
		expect "cap $cap: the bridge's forwarding database grew by one entry per MAC" $((fdb_1 - fdb_0)) "$delivered"
	else
		expect "cap $cap: the bridge's forwarding database did not grow (learning off on lan2)" $((fdb_1 - fdb_0)) 0
	fi
	# shellcheck disable=SC2046 # the two largest growths and their caches
	set -- $(slab_growth /tmp/slab.0 /tmp/slab.1)
	say "figure: cap $cap: slab grew by $((kib_1 - kib_0)) KiB (meminfo Slab);" \
		"most grown caches: $2, $1 objects; $4, $3 objects"
	# where the bridge learned the flood, the cache of its entries grew by
	# one object a frame: the records are in the next one
	[ "$(learning)" = 0 ] || set -- "$3" "$4"
	if [ "$cap" != 0 ] && [ "$SLACK" != 1 ]; then
		# the debug kernel's KASAN keeps freed objects (the flood's
		# buffers) in quarantine, still active: there kmemleak checks
		# what the records leave
		:
	elif [ "$cap" != 0 ] && [ -s /tmp/slab.1 ]; then
		expect_range "cap $cap: no slab cache grew by more than the cap and a thousand objects" "$1" 0 $((cap + 1000))
	elif [ "$cap" != 0 ]; then
		# without slabinfo: records of at most 256 bytes, and 2 MiB for the rest
		expect_range "cap $cap: slab growth (KiB)" $((kib_1 - kib_0)) -100000 $((cap / 4 + 2048))
	else
		expect_range "cap $cap: the records' slab grew with the hosts" $((kib_1 - kib_0)) $((learned / 16)) 10000000
	fi
	qv_unload
	expect "cap $cap: nothing left after unload" \
		"$(for f in "$QV_PROC" "$QV_STATS" /sys/module/quorvane; do [ ! -e "$f" ] || echo "$f"; done | wc -l)" 0
	klog_take >/dev/null
	say "figure: cap $cap: the round took $(( ($(uptime_ms) - start) / 1000 ))s, the flood and its reads $(( (t1 - t0) / 1000 ))s"
}

# A MAC flood: FLOOD_FRAMES frames, one from each of as many new source MACs,
# at full speed through one port while the known host 1 pings through
# another; first against max_hosts=1000 with MAC learning off on the flood's
# port (as a router's owner bounds the bridge), then with no cap and the
# bridge learning (FLOOD_UNBOUNDED frames).
scenario_flood_table() {
	say "figure: booted and set up at $(( $(uptime_ms) / 1000 ))s"
	net_up
	host_add 1 "$M1"
	flood_port_up
	kml=
	if [ -e /sys/kernel/debug/kmemleak ] || { mount -t debugfs debugfs /sys/kernel/debug 2>/dev/null && [ -e /sys/kernel/debug/kmemleak ]; }; then
		kml=/sys/kernel/debug/kmemleak
		echo clear >$kml
	fi
	# what this kernel's bridge offers to bound what a port may teach it
	say "figure: bridge port settings: $(cd /sys/class/net/lan2/brport && echo *)"
	[ ! -e /sys/class/net/lan2/brport/learning ] || echo 0 >/sys/class/net/lan2/brport/learning
	flood_round $FLOOD_CAP $FLOOD_FRAMES 1
	[ ! -e /sys/class/net/lan2/brport/learning ] || echo 1 >/sys/class/net/lan2/brport/learning
	flood_round 0 $FLOOD_UNBOUNDED $((FLOOD_FRAMES + 1))
	if [ -n "$kml" ]; then
		sleep 6
		echo scan >$kml
		echo scan >$kml
		expect "no leak after the floods and unload" "$(grep -c '^unreferenced object' $kml)" 0
	fi
}

# The gateway's own multicast on br-lan is looped back into PRE_ROUTING with
# no Ethernet header: the mac header is the IPv4 header. One with options
# (0x46 and up: IGMP reports and datagrams with Router Alert) would read as a
# unicast frame whose source MAC is the header's bytes 6 to 11. Only frames
# that came in through a port may teach a host.
scenario_looped_multicast() {
	net_up
	host_add 1 "$M1"
	qv_load
	host_ping 1 1 56
	klog_take >/dev/null
	expect "datagrams with Router Alert sent to a group" "$(/lib/qv/qvmcast br-lan 239.1.2.3 20)" "sent 20"
	sleep 1
	tail -n +2 "$QV_PROC" >/tmp/rows
	say "figure: hosts listed after the looped-back multicast: $(awk '{ printf "%s ", $1 }' /tmp/rows)"
	expect "only the LAN host is listed" "$(awk '{ print $1 }' /tmp/rows)" "$M1"
	# (each of them leaves through br-lan to a group, which has no ARP
	# entry: the module logs and counts that as for any such packet)
	qv_log >/tmp/log.mc
	expect "no host added from the gateway's own packets" "$(grep -c '^quorvane_add_entry' /tmp/log.mc)" 0
	say "figure: arp_miss after the looped-back multicast: $(stat_of arp_miss "$QV_STATS")"
	qv_unload
	klog_take >/dev/null
}

# listing_columns FILE: the listing's columns that stay while nothing is
# sent (MAC, name, is_ap, assoc, rx_bytes, tx_bytes), line by line.
listing_columns() { cut -d ' ' -f 1,3,5,7,13,15 "$1"; }

# expect_same_columns DESC GOT WANT: the two listings' lasting columns are
# the same; else where they first differ.
expect_same_columns() {
	listing_columns "$2" >/tmp/cols.got
	listing_columns "$3" >/tmp/cols.want
	if cmp -s /tmp/cols.got /tmp/cols.want; then
		pass "$1"
	else
		fail "$1: $(cmp /tmp/cols.got /tmp/cols.want 2>&1 | head -n 1)"
	fi
}

# A router whose memory has been cut into single pages: the table full at
# the default cap (8192 hosts), two readers started and waiting, then every
# free block above one page taken (qvfrag.ko), and the readers read the
# listing in 4 KiB reads and in one large one. No new process may start
# while memory is held (a kernel stack takes two pages on MIPS): the shell
# uses only its builtins until qvfrag gives the pages back. Both listings
# must be whole, equal to the one read before, and no process killed.
scenario_fragmented() {
	local gw first=1 i=0 hosts r4=1 rw=1 p4 pw pd pos
	net_up
	flood_port_up
	qv_load
	gw=$(cat /sys/class/net/br-lan/address)
	# the veth backlog may drop some of a flood: send until the table is full
	while [ $i -lt 6 ]; do
		hx 2 /lib/qv/qvframes h2 "$gw" 9000 "$first" >/dev/null 2>&1
		first=$((first + 9000))
		stats_settled /tmp/frag.stats || true
		hosts=$(stat_of hosts /tmp/frag.stats)
		[ "$hosts" -lt 8192 ] || break
		i=$((i + 1))
	done
	expect "the table full at the default cap" "$hosts" 8192
	cat "$QV_PROC" >/tmp/frag.before
	expect "listed before" "$(listing_whole /tmp/frag.before)" 8192
	insmod /lib/qv/qvfrag.ko || fail "qvfrag loads"
	# the shell holds the FIFO open both ways: the readers' opens never
	# wait, their reads wait for its bytes
	mkfifo /tmp/frag.go
	exec 4<>/tmp/frag.go
	/lib/qv/qvread 4096 /tmp/frag.4k /tmp/frag.go >/tmp/frag.4k.ready 2>/tmp/frag.4k.err &
	p4=$!
	/lib/qv/qvread 4194304 /tmp/frag.whole /tmp/frag.go >/tmp/frag.whole.ready 2>/tmp/frag.whole.err &
	pw=$!
	i=0
	while { [ ! -s /tmp/frag.4k.ready ] || [ ! -s /tmp/frag.whole.ready ]; } && [ $i -lt $((100 * SLACK)) ]; do
		sleep 0.1
		i=$((i + 1))
	done
	klog_take >/dev/null
	# from here to the release: builtins only
	echo 1 >/sys/module/qvfrag/parameters/hold
	echo go >&4
	wait $p4 && r4=0
	wait $pw && rw=0
	echo 0 >/sys/module/qvfrag/parameters/hold
	exec 4>&-
	rmmod qvfrag
	klog_take >/tmp/frag.log
	say "figure: $(grep -h '^qvfrag: ' /tmp/frag.log | tr '\n' ';')"
	expect "no free block above one page once held" \
		"$(grep -c '^qvfrag: holding [0-9]* pages; order-1 allocation: fails' /tmp/frag.log)" 1
	expect "the readers were ready" "$(cat /tmp/frag.4k.ready /tmp/frag.whole.ready)" "ready
ready"
	expect "the 4 KiB reader succeeded" "$r4$(cat /tmp/frag.4k.err)" 0
	expect "the whole reader succeeded" "$rw$(cat /tmp/frag.whole.err)" 0
	expect "read in 4 KiB: whole" "$(listing_whole /tmp/frag.4k)" 8192
	expect "read at once: whole" "$(listing_whole /tmp/frag.whole)" 8192
	expect_same_columns "in 4 KiB: the listing read before" /tmp/frag.4k /tmp/frag.before
	expect_same_columns "at once: the listing read before" /tmp/frag.whole /tmp/frag.before
	expect "no process killed, no OOM" "$(grep -ciE 'out of memory|killed process|oom-killer' /tmp/frag.log)" 0
	# unloading while a reader is half-way through the listing, a byte a
	# read: the unload waits for the read in progress and releases the
	# open; the reader's next read fails
	dd bs=1 of=/dev/null <"$QV_PROC" 2>/tmp/frag.dd.err &
	pd=$!
	i=0
	while ! grep -qs '^pos:[[:space:]]*[1-9]' /proc/$pd/fdinfo/0 && [ $i -lt $((100 * SLACK)) ]; do
		sleep 0.05
		i=$((i + 1))
	done
	pos=$(sed -n 's/^pos:[[:space:]]*//p' /proc/$pd/fdinfo/0 2>/dev/null)
	qv_unload || fail "unload while a reader is half-way"
	wait $pd
	say "figure: the reader stood at byte ${pos:-?} of $(wc -c </tmp/frag.before) at the unload;" \
		"it ended with: $(head -n 1 /tmp/frag.dd.err)"
	expect "unloaded while a reader was half-way" "$(grep -c '^quorvane ' /proc/modules)" 0
}
