# shellcheck shell=dash
# Scenarios of the quorvane command (/bin/quorvane, the static build for the
# kernel's architecture) against the real module, sourced by the VM's /init
# after lib.sh and scenarios.sh when the initramfs holds the command.
# run.sh puts it there, with qvtime, when it is given one.

# shellcheck disable=SC2034 # read by run.sh
TOOLS_SCENARIOS="tools_list tools_forget"
QV=/bin/quorvane

# json_of LISTING NAMES: the JSON that quorvane list --json --sort mac must
# print for LISTING, NAMES holding "MAC NAME IPV4" lines ("null" where
# unknown).
json_of() {
	tail -n +2 "$1" | sort | awk -v names="$2" '
	BEGIN { while ((getline l < names) > 0) { split(l, f, " "); nm[f[1]] = f[2]; ip[f[1]] = f[3] } }
	function str(v) { return v == "null" || v == "" ? "null" : "\"" v "\"" }
	{
		printf "%s  {\n", (NR > 1 ? ",\n" : "[\n")
		printf "    \"mac\": \"%s\",\n    \"name\": %s,\n    \"ipv4\": %s,\n", $1, str(nm[$1]), str(ip[$1])
		printf "    \"ifname\": \"%s\",\n    \"is_ap\": %s,\n    \"assoc\": %s,\n", $2, $3, $4
		printf "    \"online_timer\": %s,\n    \"ageing_timer\": %s,\n", $5, $6
		printf "    \"rx_bytes\": %s,\n    \"tx_bytes\": %s,\n    \"rx_rate\": %s,\n    \"tx_rate\": %s,\n", $7, $8, $9, $10
		printf "    \"max_rx_rate\": %s,\n    \"max_tx_rate\": %s,\n    \"idle_seconds\": %d,\n", $11, $12, $6 * 2
		# locally administered unicast: the low digit of the first byte 2, 6, A or E
		printf "    \"private\": %s\n  }", index("26AE", substr($1, 2, 1)) ? "true" : "false"
	}
	END { print NR ? "\n]" : "[]" }'
}

# The listing as JSON with names from a lease file written here (in the
# default place, /tmp/dhcp.leases) over the neighbour table's addresses;
# the table; reading as nobody; the module not loaded.
scenario_tools_list() {
	net_up
	host_add 1 "$M1"
	host_add 2 "$M2"
	qv_load
	host_ping 1 3 56
	host_ping 2 2 56
	expect "the command runs" "$($QV --version | cut -d' ' -f1)" quorvane
	# host 2's lease names no host and gives another address, which wins
	# over the neighbour table's; a lease of a host not listed is not shown
	printf '1766600000 %s 192.168.1.11 laptop *\n1766600000 %s 192.168.1.99 * 01:02\n1766600000 02:00:00:00:00:99 192.168.1.98 absent *\n' \
		"$(lower "$M1")" "$(lower "$M2")" >/tmp/dhcp.leases
	printf '%s laptop 192.168.1.11\n%s null 192.168.1.99\n' "$M1" "$M2" >/tmp/names
	# the sampler may run between two reads: each try starts right after a
	# sampler run, and the listing read before and after the command's must
	# be the same
	i=0
	while [ $i -lt 10 ]; do
		wait_run "$M1" >/dev/null
		cat "$QV_PROC" >/tmp/l1
		# (no IPv6 neighbours: an entry left by an earlier scenario's
		# IPv6 traffic would add the host's ipv6 field)
		$QV list --json --sort mac --neigh6 /dev/null >/tmp/got.json 2>/tmp/got.err
		rc=$?
		cat "$QV_PROC" >/tmp/l2
		cmp -s /tmp/l1 /tmp/l2 && break
		i=$((i + 1))
	done
	expect "the listing did not move during a try" "$(cmp -s /tmp/l1 /tmp/l2 && echo same)" same
	expect "list --json exit status" "$rc" 0
	expect "list --json: no warning" "$(cat /tmp/got.err)" ""
	expect "two hosts listed" "$(tail -n +2 /tmp/l1 | wc -l)" 2
	json_of /tmp/l1 /tmp/names >/tmp/want.json
	expect_file "list --json equals the listing with the lease's names" /tmp/got.json /tmp/want.json
	# the table, not on a terminal: 80 columns, no escape sequence
	$QV >/tmp/table 2>&1
	expect "table: header and two hosts" "$(wc -l </tmp/table)" 3
	expect "table: laptop named" "$(grep -c "^laptop .*$M1" /tmp/table)" 1
	expect "table: fits 80 columns" "$(awk 'length > 80' /tmp/table | wc -l)" 0
	expect "table: no escape sequence" "$(tr -d '\n' </tmp/table | tr '\033' '\n' | wc -l)" 0
	expect "nobody may list" "$(su -s /bin/sh nobody -c "$QV list --csv" | grep -c "^$M1,laptop,192.168.1.11,br-lan,")" 1
	klog_take >/dev/null
	qv_unload
	out=$($QV list 2>&1)
	expect "module not loaded: exit status" "$($QV list >/dev/null 2>&1; echo $?)" 1
	expect "module not loaded: one line" "$(echo "$out" | grep -c 'the quorvane module is not loaded')" 1
	expect_log "unload" "quorvane.ko uninstalled"
	klog_take >/dev/null
}

# forget deletes, refuses nobody with the message, names a text that is not
# a MAC and still deletes the others, and says when the module is missing.
scenario_tools_forget() {
	net_up
	host_add 1 "$M1"
	host_add 2 "$M2"
	qv_load
	host_ping 1 1 56
	host_ping 2 1 56
	klog_take >/dev/null
	out=$(su -s /bin/sh nobody -c "$QV forget $(lower "$M1")" 2>&1; echo "status $?")
	expect "nobody is refused" "$out" "quorvane: only root can forget hosts
status 1"
	expect "still listed after the refusal" "$(row "$M1" | wc -l)" 1
	expect_log "the refusal deletes nothing"
	out=$($QV forget "$(lower "$M1")" 2>&1; echo "status $?")
	expect "root forgets" "$out" "status 0"
	expect "host gone" "$(row "$M1")" ""
	expect "other host kept" "$(row "$M2" | wc -l)" 1
	expect_log "deleting line" "quorvane_del_entry: deleting $(lower "$M1")."
	out=$($QV forget not-a-mac "$M2" 2>&1; echo "status $?")
	expect "a text that is no MAC" "$out" "quorvane: not-a-mac is not a MAC address
status 1"
	expect "the other MAC still forgotten" "$(row "$M2")" ""
	expect_log "deleting line of the other" "quorvane_del_entry: deleting $(lower "$M2")."
	qv_unload
	expect_log "unload" "quorvane.ko uninstalled"
	out=$($QV forget "$M1" 2>&1; echo "status $?")
	expect "module not loaded" "$(echo "$out" | grep -c 'the quorvane module is not loaded')" 1
	expect "module not loaded: exit status" "$(echo "$out" | tail -n 1)" "status 1"
}

# median: the median of the numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Not run by default (bench/tools-vm.sh runs it): the time of quorvane list
# against cat of the same listing, at 2048 and 4096 hosts, in rounds that
# alternate the two. Prints "bench ..." lines.
scenario_tools_bench() {
	net_up
	host_add 1 "$M1"
	qv_load
	gw=$(cat /sys/class/net/br-lan/address)
	rounds=21
	for n in 2048 4096; do
		learn_hosts "$gw" $n
		klog_take >/dev/null
		: >/tmp/t.cat
		: >/tmp/t.list
		: >/tmp/t.json
		: >/tmp/t.version
		r=0
		while [ $r -lt "$rounds" ]; do
			/lib/qv/qvtime 1 cat "$QV_PROC" >>/tmp/t.cat
			/lib/qv/qvtime 1 $QV list >>/tmp/t.list
			/lib/qv/qvtime 1 $QV list --json >>/tmp/t.json
			/lib/qv/qvtime 1 $QV --version >>/tmp/t.version
			r=$((r + 1))
		done
		c=$(median </tmp/t.cat)
		l=$(median </tmp/t.list)
		j=$(median </tmp/t.json)
		v=$(median </tmp/t.version)
		say "bench hosts $n bytes $(wc -c <"$QV_PROC") rounds $rounds cat_us $c list_us $l json_us $j version_us $v list/cat $(awk -v a="$l" -v b="$c" 'BEGIN { printf "%.2f", a / b }') json/cat $(awk -v a="$j" -v b="$c" 'BEGIN { printf "%.2f", a / b }')"
		pass "timed $n hosts"
	done
	qv_unload
	klog_take >/dev/null
}
