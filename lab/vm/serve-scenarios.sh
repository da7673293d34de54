# shellcheck shell=dash
# Scenarios of quorvane serve (/bin/quorvane, the static build) against the
# real module, sourced by the VM's /init after tools-scenarios.sh; busybox
# wget is the client.

# shellcheck disable=SC2034 # read by run.sh
SERVE_SCENARIOS="serve_target"
SERVE_URL=http://127.0.0.1:8497

# serve_wait: until the server answers (at most 20 s).
serve_wait() {
	local i=0
	while [ $i -lt 100 ]; do
		wget -q -O /dev/null $SERVE_URL/api/hosts 2>/dev/null && return 0
		sleep 0.2
		i=$((i + 1))
	done
	return 1
}

# api_time: the time of serve's last reading, from /api/hosts.
api_time() { wget -q -O - $SERVE_URL/api/hosts | sed -n 's/^{"time":\([0-9]*\),.*/\1/p'; }

# metric NAME MAC FILE: the value of NAME{mac="MAC"} in the exposition FILE.
metric() { awk -v k="$1{mac=\"$2\"}" '$1 == k { print $2 }' "$3"; }

# /metrics and /api/hosts against the listing, with names from a lease file;
# the history written at SIGTERM holds the bytes counted while serving.
scenario_serve_target() {
	net_up
	host_add 1 "$M1"
	host_add 2 "$M2"
	qv_load
	host_ping 1 3 56
	host_ping 2 2 56
	printf '1766600000 %s 192.168.1.11 laptop *\n' "$(lower "$M1")" >/tmp/dhcp.leases
	wait_run "$M1" >/dev/null
	rx0=$(field "$M1" "$C_RX")
	tx0=$(field "$M1" "$C_TX")
	$QV serve --db /tmp/history.db 2>/tmp/serve.err &
	pid=$!
	serve_wait || { fail "serve answers"; sed 's/^/| /' /tmp/serve.err >&3; }
	host_ping 1 4 200
	wait_run "$M1" >/dev/null
	wait_run "$M1" >/dev/null
	# serve reads the listing every 2 s and the sampler moves its timers
	# every 2 s: serve's values are held between a listing read before one
	# of serve's readings and a listing read after it. Without traffic the
	# bytes and the peaks cannot move in between and must be equal; the
	# online timer lies between the two listings'.
	cat "$QV_PROC" >/tmp/l0
	api_time >/tmp/t0
	i=0
	while [ "$(api_time)" = "$(cat /tmp/t0)" ] && [ $i -lt $((50 * SLACK)) ]; do
		sleep 0.2
		i=$((i + 1))
	done
	wget -q -O /tmp/m.prom $SERVE_URL/metrics
	wget -q -O /tmp/h.json $SERVE_URL/api/hosts
	cat "$QV_PROC" >/tmp/l1
	expect_range "a new reading of serve's after the first listing" $i 0 $((50 * SLACK - 1))
	awk '{ print $1, $2, $3, $4, $7, $8, $11, $12 }' /tmp/l0 >/tmp/c0
	awk '{ print $1, $2, $3, $4, $7, $8, $11, $12 }' /tmp/l1 >/tmp/c1
	expect_file "bytes and peaks did not move in between" /tmp/c1 /tmp/c0
	expect "metrics: quorvane_up" "$(awk '$1 == "quorvane_up" { print $2 }' /tmp/m.prom)" 1
	expect "metrics: host count" "$(awk '$1 == "quorvane_hosts" { print $2 }' /tmp/m.prom)" 2
	for m in $M1 $M2; do
		# shellcheck disable=SC2046 # the fields of the host's line
		set -- $(awk -v m="$m" '$1 == m' /tmp/l0)
		online0=$5
		expect "metrics: $m downloaded" "$(metric quorvane_host_download_bytes_total "$m" /tmp/m.prom)" "$7"
		expect "metrics: $m uploaded" "$(metric quorvane_host_upload_bytes_total "$m" /tmp/m.prom)" "$8"
		expect "metrics: $m peak down" "$(metric quorvane_host_download_peak_bytes_per_second "$m" /tmp/m.prom)" "${11}"
		expect "api: $m rx_bytes" "$(tr '{' '\n' </tmp/h.json | grep "\"mac\":\"$m\"" | sed 's/.*"rx_bytes":\([0-9]*\).*/\1/')" "$7"
		expect_range "metrics: $m online, between the two listings'" \
			"$(metric quorvane_host_online_seconds "$m" /tmp/m.prom)" "$online0" "$(awk -v m="$m" '$1 == m { print $5 }' /tmp/l1)"
	done
	expect "metrics: the lease's name" "$(grep -c "^quorvane_host_info{mac=\"$M1\",ipv4=\"192.168.1.11\",name=\"laptop\",ifname=\"br-lan\",is_ap=\"0\"} 1$" /tmp/m.prom)" 1
	expect "api: the time of the reading" "$(grep -c '^{"time":[0-9]*,"period":2,"ok":true' /tmp/h.json)" 1
	expect "page served" "$(wget -q -O - $SERVE_URL/ | grep -c '<title>quorvane</title>')" 1
	rx1=$(field "$M1" "$C_RX")
	tx1=$(field "$M1" "$C_TX")
	kill -TERM $pid
	wait $pid
	expect "serve exits on SIGTERM" "$?" 0
	$QV usage --db /tmp/history.db --json --raw >/tmp/u.json 2>&1
	expect "usage: the bytes counted while serving" \
		"$(tr -d ' \n' </tmp/u.json | tr '{' '\n' | grep "\"mac\":\"$M1\"" | sed 's/.*"down":\([0-9]*\),"up":\([0-9]*\).*/\1 \2/')" \
		"$((rx1 - rx0)) $((tx1 - tx0))"
	qv_unload
	klog_take >/dev/null
}

# Not run by default (bench/serve-vm.sh runs it): the resident memory of
# serve at 256 hosts, and at 4096 hosts the time of one /metrics request and
# of quorvane metrics against cat of the same listing. Prints "bench ..." lines.
# Each round waits for a new reading (taken every 2 s), so its first /metrics
# formats the text (get_us); a second one right after is answered from the
# text made for that reading (cached_us).
scenario_serve_bench() {
	net_up
	host_add 1 "$M1"
	qv_load
	gw=$(cat /sys/class/net/br-lan/address)
	rounds=${BENCH_ROUNDS:-15}
	for n in 256 4096; do
		learn_hosts "$gw" $n
		# a default quota and a line of its own for every fourth host
		{ echo "default 100G"; awk 'NR > 1 && NR % 4 == 0 { print $1, "20G" }' "$QV_PROC"; } >/tmp/quotas-$n
		for quotas in none /tmp/quotas-$n; do
			rm -f /tmp/history-$n.db
			mode="file"
			set -- --quotas "$quotas"
			[ "$quotas" != none ] || { mode="none"; set --; }
			"$QV" serve --db /tmp/history-$n.db --commit-interval 5 "$@" 2>/tmp/serve.err &
			pid=$!
			serve_wait || fail "serve answers"
			# a few minutes of the page's use in short: every endpoint, readings
			# into the window, a commit of the history
			sleep 7
			for u in / /app.js /uPlot.iife.min.js /api/hosts /api/recent /api/usage /api/quotas /metrics; do
				wget -q -O /dev/null $SERVE_URL$u || fail "GET $u"
			done
			rss=$(awk '/^VmRSS/ { print $2 }' /proc/$pid/status)
			hwm=$(awk '/^VmHWM/ { print $2 }' /proc/$pid/status)
			: >/tmp/t.cat
			: >/tmp/t.get
			: >/tmp/t.cached
			: >/tmp/t.cmd
			r=0
			while [ $r -lt "$rounds" ]; do
				sleep 2
				/lib/qv/qvtime 1 cat "$QV_PROC" >>/tmp/t.cat
				/lib/qv/qvtime 1 wget -q -O - $SERVE_URL/metrics >>/tmp/t.get
				/lib/qv/qvtime 1 wget -q -O - $SERVE_URL/metrics >>/tmp/t.cached
				/lib/qv/qvtime 1 "$QV" metrics >>/tmp/t.cmd
				r=$((r + 1))
			done
			c=$(median </tmp/t.cat)
			g=$(median </tmp/t.get)
			k=$(median </tmp/t.cached)
			m=$(median </tmp/t.cmd)
			wget -q -O /tmp/m.prom $SERVE_URL/metrics
			expect "metrics at $n hosts: wget's exit status" "$?" 0
			expect "metrics at $n hosts: every host" "$(grep -c '^quorvane_host_online_seconds{' /tmp/m.prom)" $n
			say "bench hosts $n quotas $mode rss_kib $rss hwm_kib $hwm metrics_bytes $(wc -c </tmp/m.prom) cat_us $c get_us $g cached_us $k cmd_us $m get/cat $(awk -v a="$g" -v b="$c" 'BEGIN { printf "%.2f", a / b }') cached/cat $(awk -v a="$k" -v b="$c" 'BEGIN { printf "%.2f", a / b }') cmd/cat $(awk -v a="$m" -v b="$c" 'BEGIN { printf "%.2f", a / b }')"
			kill -TERM $pid
			wait $pid
			pass "measured $n hosts (quotas: $mode)"
		done
	done
	qv_unload
	klog_take >/dev/null
}
