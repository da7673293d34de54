# shellcheck shell=dash
# quorvane serve --enforce (the static /bin/quorvane) on the real module and
# Debian's nft, with real traffic routed between LAN hosts and a WAN host,
# sourced by the VM's /init after serve-scenarios.sh. The initramfs needs
# nft with its libraries, the modules of ENFORCE_MODULES in /lib/qv and
# qvflow and qvdns (run.sh puts them there on Debian's amd64 and malta
# kernels).
#
# Host 1 has "3M throttle 1M", host 3 "1M block", host 2 no quota. In one
# boot: host 1 at full speed before its quota (TCP and UDP, up and down);
# held within one reading of passing it; then within 1 Mbit/s and 15 % over
# 10 s, both directions, TCP and UDP, while host 2 stays at full speed;
# host 3 blocked (no forwarded byte either way) yet answered by the
# gateway's DHCP, DNS and page, and at full speed to host 2 over the bridge;
# host 1's quota raised and SIGHUP: lifted within 2 s, full speed again;
# serve killed: the table stays and host 3 stays blocked, restarted: the
# same table, once; enforce --clear: gone, host 3 through again. A table
# of the user's own is the same throughout.

# shellcheck disable=SC2034 # read by run.sh
ENFORCE_SCENARIOS="enforce"
ENFORCE_MODULES="crc32c_generic libcrc32c nfnetlink nf_tables nft_limit nft_meta_bridge"
# full speed: four times the throttle's rate at least (bit/s)
ENFORCE_FULL=4000000
ENFORCE_RATE=1000000
ENFORCE_MAX=$((ENFORCE_RATE * 115 / 100))

# now_cs: the uptime in hundredths of a second.
now_cs() { awk '{ printf "%d", $1 * 100 }' /proc/uptime; }

# flow_start NAME WHERE PROTO PORT SECONDS: a sink in WHERE ("wan" or a LAN
# host's number), its report in /tmp/NAME.flow once it ends.
flow_start() {
	local run="hx $2"
	[ "$2" != wan ] || run=wx
	rm -f "/tmp/$1.flow"
	$run /lib/qv/qvflow sink "$3" "$4" "$5" >"/tmp/$1.flow" &
	echo $! >"/tmp/$1.sink"
	local i=0
	while ! grep -q ready "/tmp/$1.flow" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
}

# flow_rate NAME: waits for the sink (so not in a subshell), and sets rate
# to what it received in bit/s (0 for nothing) and bytes to its bytes.
flow_rate() {
	wait "$(cat "/tmp/$1.sink")"
	grep -q bytes "/tmp/$1.flow" || { say "| the sink of $1 said:"; sed 's/^/| /' "/tmp/$1.flow" >&3; }
	rate=$(awk '$1 == "bytes" { printf "%d\n", ($4 > 0 ? $2 * 8e9 / $4 : 0) }' "/tmp/$1.flow")
	bytes=$(awk '$1 == "bytes" { print $2 }' "/tmp/$1.flow")
}

# send FROM PROTO TO PORT ARGS...: qvflow's sender in FROM ("wan" or N).
send() {
	local run="hx $1"
	[ "$1" != wan ] || run=wx
	shift
	$run /lib/qv/qvflow send "$@"
}

# table: serve's table as nft lists it ("" when there is none).
table() { nft list table bridge quorvane 2>/dev/null; }

# held MAC: what the table does with MAC's frames, "throttle", "block" or ""
# (the same both ways, else "up:... down:...").
held() {
	local m up down
	m=$(lower "$1")
	up=$(table | tr ',' '\n' | grep -o "$m : jump [a-z]*_up" | sed 's/.* jump //; s/_up$//')
	down=$(table | tr ',' '\n' | grep -o "$m : jump [a-z]*_down" | sed 's/.* jump //; s/_down$//')
	if [ "$up" = "$down" ]; then echo "$up"; else echo "up:$up down:$down"; fi
}

# wait_held MAC WHAT TENTHS: until held MAC is WHAT, at most TENTHS tenths of
# a second; prints the hundredths it took.
wait_held() {
	local t0 i=0
	t0=$(now_cs)
	while [ "$(held "$1")" != "$2" ] && [ $i -lt "$3" ]; do sleep 0.1; i=$((i + 1)); done
	echo $(($(now_cs) - t0))
}

# use MAC: the host's bytes both ways in the listing.
use() { echo $(($(field "$1" "$C_RX") + $(field "$1" "$C_TX"))); }

enforce_serve() {
	$QV serve --enforce --listen 0.0.0.0:8497 --db /tmp/enforce.db --quotas /tmp/quotas \
		--commit-interval 2 2>>/tmp/serve.err &
	echo $! >/tmp/serve.pid
	local i=0
	while ! grep -q "listening on" /tmp/serve.err && [ $i -lt $((100 * SLACK)) ]; do sleep 0.1; i=$((i + 1)); done
	grep -q "listening on" /tmp/serve.err || { fail "serve --enforce starts"; sed 's/^/| /' /tmp/serve.err >&3; return 1; }
}

# user_table: the user's own table, which must never change.
user_table() { nft list table ip mine; }

scenario_enforce() {
	local m t senders=
	net_up # the bridge first: nft_meta_bridge needs it
	for m in $ENFORCE_MODULES; do insmod /lib/qv/"$m".ko || fail "insmod $m"; done
	host_add 1 "$M1"
	host_add 2 "$M2"
	host_add 3 "$M3"
	wan_add
	for m in 1 2 3; do hx $m ip route add default via "$GW_IP"; done
	echo 1 >/proc/sys/net/ipv4/ip_forward
	nft -f - <<'NFT'
table ip mine {
	set trusted {
		type ipv4_addr
		elements = { 10.9.0.2 }
	}
	chain forward {
		type filter hook forward priority 10; policy accept;
		ip saddr @trusted accept
	}
}
NFT
	user_table >/tmp/mine.0
	qv_load
	for m in 1 2 3; do host_ping $m 1 56; done
	printf '%s 3M throttle 1M\n%s 1M block\n' "$M1" "$M3" >/tmp/quotas
	enforce_serve || return
	expect "nothing held at start" "$(held "$M1")$(held "$M2")$(held "$M3")" ""

	# --- host 1 before its quota: full speed, TCP and UDP, both ways
	flow_start up wan tcp 5001 20
	send 1 tcp "$WAN_IP" 5001 600000
	flow_rate up
	say "figure: host 1 before its quota: TCP up $rate bit/s"
	expect_range "host 1 before: TCP up at full speed" "$rate" $ENFORCE_FULL 100000000000
	flow_start down 1 tcp 5002 20
	send wan tcp "$(host_ip 1)" 5002 600000
	flow_rate down
	say "figure: host 1 before its quota: TCP down $rate bit/s"
	expect_range "host 1 before: TCP down at full speed" "$rate" $ENFORCE_FULL 100000000000
	flow_start up wan udp 5003 20
	send 1 udp "$WAN_IP" 5003 8000000 0.4
	flow_rate up
	say "figure: host 1 before its quota: UDP up $rate bit/s (sent at 8 Mbit/s)"
	expect_range "host 1 before: UDP up at full speed" "$rate" $ENFORCE_FULL 100000000000
	flow_start down 1 udp 5004 20
	send wan udp "$(host_ip 1)" 5004 8000000 0.4
	flow_rate down
	say "figure: host 1 before its quota: UDP down $rate bit/s (sent at 8 Mbit/s)"
	expect_range "host 1 before: UDP down at full speed" "$rate" $ENFORCE_FULL 100000000000
	expect "host 1 not held under its quota" "$(held "$M1")" ""

	# --- past its quota (a UDP burst, whose sender ends on time whether or
	# not it is held): throttled within one reading
	send 1 udp "$WAN_IP" 5009 8000000 3 &
	senders="$senders $!"
	local i=0 base
	base=$(use "$M1")
	while [ "$(use "$M1")" -lt 3000000 ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
	# one reading (2 s) and the write of the table, which nft takes a few
	# tenths of a second for under emulation
	t=$(wait_held "$M1" throttle $((30 * SLACK)))
	# shellcheck disable=SC2086 # the senders' pids
	wait $senders
	senders=
	say "figure: host 1 throttled $t hundredths of a second after its use passed its quota (use was $base at the burst)"
	expect_range "host 1 throttled within one reading of its quota" "$t" 0 $((300 * SLACK))
	grep -q "enforce: throttle 1M on $M1: " /tmp/serve.err || fail "the throttle is logged"

	# --- throttled: 10 s, both ways at once, TCP then UDP
	flow_start up wan tcp 5011 10
	flow_start down 1 tcp 5012 10
	send 1 tcp "$WAN_IP" 5011 -12 &
	senders="$senders $!"
	send wan tcp "$(host_ip 1)" 5012 -12 &
	senders="$senders $!"
	flow_rate up
	say "figure: host 1 throttled: TCP up $rate bit/s over 10 s"
	expect_range "throttled: TCP up within 1 Mbit/s + 15 %" "$rate" 1 $ENFORCE_MAX
	flow_rate down
	say "figure: host 1 throttled: TCP down $rate bit/s over 10 s"
	expect_range "throttled: TCP down within 1 Mbit/s + 15 %" "$rate" 1 $ENFORCE_MAX
	# shellcheck disable=SC2086 # the senders' pids
	wait $senders
	senders=
	flow_start up wan udp 5013 10
	flow_start down 1 udp 5014 10
	send 1 udp "$WAN_IP" 5013 8000000 11 &
	senders="$senders $!"
	send wan udp "$(host_ip 1)" 5014 8000000 11 &
	senders="$senders $!"
	flow_rate up
	say "figure: host 1 throttled: UDP up $rate bit/s over 10 s (sent at 8 Mbit/s)"
	expect_range "throttled: UDP up within 1 Mbit/s + 15 %" "$rate" 1 $ENFORCE_MAX
	flow_rate down
	say "figure: host 1 throttled: UDP down $rate bit/s over 10 s (sent at 8 Mbit/s)"
	expect_range "throttled: UDP down within 1 Mbit/s + 15 %" "$rate" 1 $ENFORCE_MAX
	# shellcheck disable=SC2086 # the senders' pids
	wait $senders
	senders=

	# --- host 2, without a quota, at full speed meanwhile
	flow_start up wan tcp 5021 20
	send 2 tcp "$WAN_IP" 5021 600000
	flow_rate up
	say "figure: host 2 (no quota) while host 1 is throttled: TCP up $rate bit/s"
	expect_range "host 2 at full speed up" "$rate" $ENFORCE_FULL 100000000000
	flow_start down 2 tcp 5022 20
	send wan tcp "$(host_ip 2)" 5022 600000
	flow_rate down
	expect_range "host 2 at full speed down" "$rate" $ENFORCE_FULL 100000000000
	expect "host 2 never held" "$(held "$M2")" ""

	# --- host 3 past its quota: blocked
	send 3 udp "$WAN_IP" 5030 8000000 1.5
	t=$(wait_held "$M3" block $((30 * SLACK)))
	expect_range "host 3 blocked within one reading" "$t" 0 $((300 * SLACK))
	flow_start up wan udp 5031 3
	flow_start down 3 udp 5032 3
	send 3 udp "$WAN_IP" 5031 2000000 2 &
	senders="$senders $!"
	send wan udp "$(host_ip 3)" 5032 2000000 2 &
	senders="$senders $!"
	# shellcheck disable=SC2086 # the senders' pids
	wait $senders
	senders=
	flow_rate up
	expect "blocked: no byte from host 3 reaches the WAN" "$bytes" 0
	flow_rate down
	expect "blocked: no byte from the WAN reaches host 3" "$bytes" 0
	# the gateway still answers it: DHCP, DNS, the page
	printf 'start 192.168.1.100\nend 192.168.1.150\ninterface br-lan\nlease_file /tmp/udhcpd.leases\nopt subnet 255.255.255.0\nopt router 192.168.1.1\n' >/tmp/udhcpd.conf
	touch /tmp/udhcpd.leases
	udhcpd -f /tmp/udhcpd.conf 2>/dev/null &
	echo $! >/tmp/udhcpd.pid
	/lib/qv/qvdns "$GW_IP" "$GW_IP" &
	echo $! >/tmp/dnsd.pid
	sleep 0.5
	hx 3 udhcpc -i h3 -n -q -t 5 -T 1 -s /bin/true >/tmp/udhcpc.out 2>&1
	expect "blocked: host 3 still gets a DHCP lease" "$(grep -c 'lease of 192.168.1.1[0-9][0-9] obtained' /tmp/udhcpc.out)" 1
	hx 3 nslookup gw.lan "$GW_IP" >/tmp/nslookup.out 2>&1
	t=$(grep -c "^Address:* *$GW_IP$" /tmp/nslookup.out)
	expect "blocked: host 3 still resolves names at the gateway" "$t" 1
	[ "$t" = 1 ] || sed 's/^/| /' /tmp/nslookup.out >&3
	hx 3 wget -q -O /tmp/page.html "http://$GW_IP:8497/"
	expect "blocked: host 3 still gets the page" "$(grep -c '<title>quorvane</title>' /tmp/page.html)" 1
	hx 3 wget -q -O /tmp/q.json "http://$GW_IP:8497/api/quotas"
	expect "blocked: /api/quotas says so" "$(grep -o '"enforced":{"action":"block"' /tmp/q.json | wc -l)" 1
	wget -q -O /tmp/m.prom "http://127.0.0.1:8497/metrics"
	expect "metrics: host 1 throttled" "$(grep -c "^quorvane_host_enforced{mac=\"$M1\",action=\"throttle\"} 1$" /tmp/m.prom)" 1
	expect "metrics: host 3 blocked" "$(grep -c "^quorvane_host_enforced{mac=\"$M3\",action=\"block\"} 1$" /tmp/m.prom)" 1
	# bridged to another LAN host: untouched
	flow_start lan 2 tcp 5033 20
	send 3 tcp "$(host_ip 2)" 5033 600000
	flow_rate lan
	say "figure: host 3 (blocked) to host 2 over the bridge: TCP $rate bit/s"
	expect_range "blocked: host 3 to host 2 over the bridge at full speed" "$rate" $ENFORCE_FULL 100000000000

	# --- host 1's quota raised, SIGHUP: full speed again within 2 s
	printf '%s 100G throttle 1M\n%s 1M block\n' "$M1" "$M3" >/tmp/quotas
	kill -HUP "$(cat /tmp/serve.pid)"
	t=$(wait_held "$M1" "" $((30 * SLACK)))
	say "figure: host 1 lifted $t hundredths of a second after SIGHUP"
	expect_range "lifted within 2 s of the raised quota" "$t" 0 $((200 * SLACK))
	flow_start up wan tcp 5041 20
	send 1 tcp "$WAN_IP" 5041 600000
	flow_rate up
	expect_range "host 1 at full speed again" "$rate" $ENFORCE_FULL 100000000000
	grep -q "enforce: lifted throttle 1M from $M1: " /tmp/serve.err || fail "the lift is logged"

	# --- serve killed: the rules stay; restarted: the same table, once
	sleep 2.5 # a commit
	table >/tmp/table.0
	kill -9 "$(cat /tmp/serve.pid)"
	wait "$(cat /tmp/serve.pid)" 2>/dev/null
	table >/tmp/table.1
	expect_file "killed: the table stays as it was" /tmp/table.1 /tmp/table.0
	flow_start up wan udp 5051 2
	send 3 udp "$WAN_IP" 5051 2000000 1
	flow_rate up
	expect "killed: host 3 still blocked" "$bytes" 0
	enforce_serve || return
	table >/tmp/table.2
	expect_file "restarted: the same table" /tmp/table.2 /tmp/table.0
	expect "restarted: one table" "$(nft list tables | grep -c 'table bridge quorvane')" 1
	expect "restarted: host 3 held once each way" "$(tr ',' '\n' </tmp/table.2 | grep -c "$(lower "$M3") :")" 2

	# --- enforce --clear: gone, host 3 through again
	kill "$(cat /tmp/serve.pid)"
	wait "$(cat /tmp/serve.pid)" 2>/dev/null
	$QV enforce --clear || fail "enforce --clear"
	expect "cleared: no table" "$(nft list tables | grep -c quorvane)" 0
	flow_start up wan udp 5061 3
	send 3 udp "$WAN_IP" 5061 2000000 1
	flow_rate up
	expect_range "cleared: host 3 through again" "$bytes" 1 100000000
	user_table >/tmp/mine.1
	expect_file "the user's own table is the same" /tmp/mine.1 /tmp/mine.0
	kill "$(cat /tmp/udhcpd.pid)" "$(cat /tmp/dnsd.pid)"
	nft delete table ip mine
	qv_unload
}
