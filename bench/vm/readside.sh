# shellcheck shell=dash
# The VM side of bench/readside.sh (busybox sh, sourced by the VM's /init
# after the lab's lib.sh). For each host count N of qv.hosts=, quorvane.ko
# loaded and N made-up hosts learned (qvframes), then:
#
#   readside_count (a boot under QEMU's instruction counting, shift 0: one
#   nanosecond of the guest's clock per instruction)
#     - the record memory: the slab pages the hosts added to the cache that
#       holds the records (/proc/slabinfo, taken before the load and after
#       the hosts), and the index, one block of 2^k pointers; the cache's
#       objects after the unload;
#     - the listing: one read of /proc/quorvane to its end in 4 KiB reads
#       (qvread), and cat of it against cat of a copy in tmpfs (qvtime);
#     - at the largest N, quorvane serve: its processor time over 60 s of
#       readings (every 2 s), and the time of /metrics and /api/hosts.
#   readside_steps (a boot with the gdb stub, for bench/vm/readside.py)
#     - "qv-rs-ready N ..." with the addresses it needs (the functions named
#       by qv.bh= among them), a pause in which it
#       measures two sampler runs and arms its watch, then one read of the
#       listing that it watches.
#
# Report lines: "rs-memory ...", "rs-listing ...", "rs-serve ...",
# "rs-request ...", "qv-rs-ready ...", "qv-rs-read N".

RS_MAC=02:00:00:00:00:11
RS_URL=http://127.0.0.1:8497

rs_value() { sed -n "s/.*qv\.$1=\([0-9,]*\).*/\1/p" /proc/cmdline | tr ',' ' '; }
# the kernel functions the module holds software interrupts off with, from qv.bh=
rs_bh() { sed -n 's/.*qv\.bh=\([A-Za-z0-9_,]*\).*/\1/p' /proc/cmdline; }
ksym() { awk -v s="$1" '$3 == s { print $1; exit }' /proc/kallsyms; }
ksym_like() { awk -v re="^($1)\$" '$3 ~ re { print $1; exit }' /proc/kallsyms; }
rs_min() { sort -n | head -n 1; }

# slab CACHE: "objects slabs pages_per_slab objsize objects_per_slab" of a
# cache in /proc/slabinfo (0 when it has none)
slab() {
	awk -v c="$1" '$1 == c { print $2, $15, $6, $4, $5; f = 1 } END { if (!f) print 0, 0, 0, 0, 0 }' /proc/slabinfo
}

# the kmalloc cache whose objects grew most between two copies of slabinfo
grown_cache() {
	awk 'FNR == NR { a[$1] = $3; next } $1 ~ /^kmalloc-[0-9]+$/ && $3 - a[$1] > best { best = $3 - a[$1]; c = $1 } END { print c }' "$1" "$2"
}

# index_bytes: the index's chains at the default cap, 2^k pointers, twice as
# many as the cap allows records
index_bytes() {
	local want slots=16 ptr=4
	want=$((2 * $(cat /sys/module/quorvane/parameters/max_hosts)))
	while [ $slots -lt $want ]; do slots=$((slots * 2)); done
	case $(uname -m) in x86_64) ptr=8 ;; esac
	echo $((slots * ptr))
}

rs_memory() {
	local n=$1 cache b a objs slabs pps size per
	cache=$(grown_cache /tmp/slab.before /tmp/slab.after)
	[ -n "$cache" ] || { fail "$n hosts: no kmalloc cache grew"; return; }
	b=$(awk -v c="$cache" '$1 == c { print $15 }' /tmp/slab.before)
	# shellcheck disable=SC2046 # the five numbers, as words
	set -- $(awk -v c="$cache" '$1 == c { print $2, $15, $6, $4, $5 }' /tmp/slab.after)
	objs=$1 slabs=$2 pps=$3 size=$4 per=$5
	a=$(( (slabs - b) * pps * 4096 ))
	say "rs-memory hosts $n bytes $((a + $(index_bytes))) cache $cache objsize $size per_slab $per slabs_added $((slabs - b)) slab_bytes $a index_bytes $(index_bytes) objects $objs"
	echo "$cache" >/tmp/slab.cache
}

rs_listing() {
	local n=$1 r=0
	cat "$QV_PROC" >/tmp/listing.copy
	: >/tmp/t.read
	: >/tmp/t.cat
	: >/tmp/t.copy
	while [ $r -lt 5 ]; do
		/lib/qv/qvread "$QV_PROC" 4096 | awk '{ print $4 }' >>/tmp/t.read
		/lib/qv/qvtime 1 cat "$QV_PROC" >>/tmp/t.cat
		/lib/qv/qvtime 1 cat /tmp/listing.copy >>/tmp/t.copy
		r=$((r + 1))
	done
	local rd c k
	rd=$(rs_min </tmp/t.read) c=$(rs_min </tmp/t.cat) k=$(rs_min </tmp/t.copy)
	say "rs-listing hosts $n bytes $(wc -c </tmp/listing.copy) read_ns $rd instructions_per_record $(awk -v a="$rd" -v n="$n" 'BEGIN { printf "%.0f", a / n }') cat_us $c copy_cat_us $k copy_ratio $(awk -v a="$c" -v b="$k" 'BEGIN { printf "%.1f", a / b }')"
}

serve_up() {
	local i=0
	while [ $i -lt 100 ]; do
		wget -q -O /dev/null $RS_URL/api/hosts 2>/dev/null && return 0
		sleep 0.2
		i=$((i + 1))
	done
	return 1
}

# serve's user and system time in clock ticks (100 a second)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
uptime_cs() { awk '{ split($1, t, "."); print t[1] * 100 + t[2] }' /proc/uptime; }

rs_serve() {
	local n=$1 pid t0 t1 u0 u1 r=0 path
	/bin/quorvane serve --db /tmp/rs-history.db 2>/tmp/serve.err &
	pid=$!
	serve_up || { fail "serve answers"; sed 's/^/| /' /tmp/serve.err >&3; kill $pid; return; }
	sleep 5
	t0=$(cpu_ticks $pid) u0=$(uptime_cs)
	sleep 60
	t1=$(cpu_ticks $pid) u1=$(uptime_cs)
	say "rs-serve hosts $n readings $(( (u1 - u0) / 200 )) cpu_ms $(( (t1 - t0) * 10 )) seconds $(( (u1 - u0) / 100 )) cpu_ms_per_reading $(awk -v t=$((t1 - t0)) -v u=$((u1 - u0)) 'BEGIN { printf "%.1f", t * 10 / (u / 200) }') core_percent $(awk -v t=$((t1 - t0)) -v u=$((u1 - u0)) 'BEGIN { printf "%.2f", 100 * t / u }')"
	for path in /metrics /api/hosts; do
		: >/tmp/t.get
		r=0
		while [ $r -lt 5 ]; do
			sleep 2
			/lib/qv/qvtime 1 wget -q -O - "$RS_URL$path" >>/tmp/t.get
			r=$((r + 1))
		done
		wget -q -O /tmp/rs.body "$RS_URL$path" || fail "GET $path"
		say "rs-request hosts $n path $path us $(rs_min </tmp/t.get) bytes $(wc -c </tmp/rs.body)"
	done
	wget -q -O /tmp/rs.metrics $RS_URL/metrics
	expect "serve's /metrics: every host" "$(grep -c '^quorvane_host_online_seconds{' /tmp/rs.metrics)" "$n"
	kill -TERM $pid
	wait $pid
}

rs_setup() {
	net_up
	host_add 1 $RS_MAC
	gw=$(cat /sys/class/net/br-lan/address)
}

scenario_readside_count() {
	local n largest=0 left
	rs_setup
	for n in $(rs_value hosts); do [ "$n" -le "$largest" ] || largest=$n; done
	for n in $(rs_value hosts); do
		cat /proc/slabinfo >/tmp/slab.before
		qv_load || { fail "load"; return; }
		learn_hosts "$gw" "$n"
		cat /proc/slabinfo >/tmp/slab.after
		rs_memory "$n"
		rs_listing "$n"
		[ "$n" != "$largest" ] || rs_serve "$n"
		qv_unload
		sleep 1
		left=$(( $(slab "$(cat /tmp/slab.cache)" | awk '{ print $1 }') - $(awk -v c="$(cat /tmp/slab.cache)" '$1 == c { print $2 }' /tmp/slab.before) ))
		say "rs-unload hosts $n objects_left $left"
		pass "$n hosts measured"
	done
	klog_take >/dev/null
}

scenario_readside_steps() {
	local n wait a
	wait=$(rs_value wait)
	rs_setup
	echo 0 >/proc/sys/kernel/kptr_restrict
	for n in $(rs_value hosts); do
		qv_load || { fail "load"; return; }
		learn_hosts "$gw" "$n"
		say "qv-rs-ready $n $(ksym_like '_Z[0-9]+quorvane_rate_sample.*')" \
			"$(awk '$1 == "quorvane" { sub(/^0x/, "", $6); printf "%s %x", $6, $2 }' /proc/modules)" \
			"$(ksym _stext) $(rs_bh | tr ',' '\n' | while read -r f; do a=$(ksym "$f"); printf '%s,' "${a:-0}"; done | sed 's/,$//')" \
			"$(ksym quorvane_table)"
		sleep "${wait:-20}"
		/lib/qv/qvread "$QV_PROC" 4096 >/dev/null || fail "$n hosts: read"
		say "qv-rs-read $n"
		sleep 2
		qv_unload
	done
	klog_take >/dev/null
}
