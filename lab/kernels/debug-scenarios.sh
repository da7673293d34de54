# shellcheck shell=dash
# Scenarios that need the debug kernel (kmemleak, failslab), sourced by the
# VM's /init after lib.sh and scenarios.sh, whose helpers they use. The
# initramfs needs failnth (built from failnth.c) in /lib/qv.
#
# Allocation failures are injected with /proc/thread-self/fail-nth: failnth N
# makes the N-th slab allocation of one operation fail; sweeping N = 1, 2, ...
# fails each of its allocations once, in turn, until failnth reports that the
# operation made fewer than N. The kernel's own warnings about a failed
# allocation (with their stack dumps) are expected there, so these scenarios
# keep their log away from the general check and look for reports themselves.

# fail_record needs the kernel booted with slub_debug=A,kmalloc-192 (see there)
# shellcheck disable=SC2034 # read by run.sh
DEBUG_SCENARIOS="leaks fail_load fail_record"
# Common scenarios the debug kernel leaves to the others: timing checks (its
# checkers make it several times slower), the bare network set-up, and the
# repetitions that other scenarios here already take through the same paths
# under the checkers (many hosts: flood_table; load cycles: leaks and
# fail_load). Each costs a minute or more of a boot there.
# shellcheck disable=SC2034 # read by run.sh
DEBUG_SKIP="network rates wall_clock many_hosts cycles"
KMEMLEAK=/sys/kernel/debug/kmemleak
FAILSLAB=/sys/kernel/debug/failslab
FAILNTH=/lib/qv/failnth

debugfs_up() {
	[ -d /sys/kernel/debug/failslab ] || mount -t debugfs debugfs /sys/kernel/debug
}

# kmemleak_check DESC: no new unreferenced object since the last clear.
# kmemleak reports an object only once it is 5 s old, and a second scan
# confirms what the first one found.
kmemleak_check() {
	sleep 6
	echo scan >$KMEMLEAK
	echo scan >$KMEMLEAK
	cat $KMEMLEAK >/tmp/leaks
	if [ -s /tmp/leaks ]; then
		fail "$1: $(grep -c '^unreferenced object' /tmp/leaks) unreferenced objects"
		head -n 40 /tmp/leaks | sed 's/^/| /' >&3
	else
		pass "$1"
	fi
	echo clear >$KMEMLEAK
}

# reports_check DESC FILE: no report of a checker in the kernel log FILE
# (allocation-failure warnings are allowed).
reports_check() {
	if grep -E 'KASAN|UBSAN|ODEBUG|BUG:|Oops|general protection|circular locking|sleeping function|kmemleak: .*suspected' "$2" >/tmp/bad.lines; then
		fail "$1"
		head -n 20 /tmp/bad.lines | sed 's/^/| /' >&3
	else
		pass "$1"
	fi
}

# Load, traffic both ways, a delete, listings and unload leave no block.
scenario_leaks() {
	debugfs_up
	net_up
	host_add 1 "$M1"
	host_add 2 "$M2"
	echo clear >$KMEMLEAK
	qv_load
	host_ping 1 5 100
	host_ping 2 3 1000
	gw_ping 1 3 200
	cat "$QV_PROC" >/dev/null
	expect "delete" "$(/lib/qv/qvwrite "$QV_PROC" "$(lower "$M1")\n")" "write: 18"
	host_ping 1 2 56
	cat "$QV_PROC" >/dev/null
	qv_unload
	klog_take >/dev/null
	kmemleak_check "no leak after load, traffic, delete and unload"
}

# Every slab allocation of the load fails once: the load either succeeds
# (without the proc file when that allocation failed) or returns -ENOMEM
# leaving neither the module nor its file.
scenario_fail_load() {
	debugfs_up
	klog_take >/dev/null
	echo clear >$KMEMLEAK
	echo N >$FAILSLAB/ignore-gfp-wait
	echo 0 >$FAILSLAB/verbose
	local n=1 m round=0 left end bad=0 failed=0 ok=0 nofile=0
	: >/tmp/sweep.log
	# A failed vmalloc warns with a stack dump (at the warning level): keep
	# those off the console, which the runner reads for crashes; the log
	# keeps them for the check below, and errors still reach the console.
	dmesg -n 4
	while [ $n -le 2000 ]; do
		fail_load_one $n
		[ "$left" = 0 ] || break
		n=$((n + 1))
	done
	end=$left
	# The allocations of a load shift by one now and then (the kernel's
	# own caches refill at times), so that a sweep can step over the proc
	# file's. The end of the load, where the files are made, is swept again
	# until a load went on without the file.
	while [ $nofile = 0 ] && [ $round -lt 5 ]; do
		m=$((n > 40 ? n - 40 : 1))
		while [ $m -lt $n ]; do
			fail_load_one $m
			m=$((m + 1))
		done
		round=$((round + 1))
	done
	dmesg -n 5
	echo Y >$FAILSLAB/ignore-gfp-wait
	say "load sweep: $((n - 1)) allocations failed in turn, then the last 40 again $round times; $failed loads refused, $ok loaded ($nofile without the proc file)"
	expect "every load whole or refused cleanly" $bad 0
	expect_range "some loads went on without the proc file" $nofile 1 1000
	expect_range "the sweep reached the end of the load" "$end" 1 1000
	reports_check "no checker report during the load sweep" /tmp/sweep.log
	kmemleak_check "no leak after the load sweep"
}

# fail_load_one N: one load whose Nth allocation fails, counted in the
# caller's failed, ok, nofile and bad; left is what fail-nth had left (0:
# the load made fewer than N allocations). Each step runs as few programs
# as it can (they are slow on this kernel): the module's presence is
# /sys/module/quorvane.
fail_load_one() {
	local at=$1 out res
	# on one processor: what the kernel allocates for a load depends a
	# little on the processor (per-processor reserves), and the sweep must
	# count the same allocations every time
	out=$(taskset 1 $FAILNTH "$at" load "$QV_KO")
	# "result: R remaining: M"
	# shellcheck disable=SC2086 # the words of the line
	set -- $out
	res=$2 left=$4
	case $res in
	0)
		# a failed proc file is no failed load: the module runs without it
		ok=$((ok + 1))
		if [ ! -d /sys/module/quorvane ]; then
			bad=$((bad + 1)); say "N=$at: load returned 0 but no module"
		elif [ ! -e "$QV_PROC" ]; then
			nofile=$((nofile + 1))
		fi
		rmmod quorvane
		;;
	-12)
		failed=$((failed + 1))
		if [ -d /sys/module/quorvane ] || [ -e "$QV_PROC" ]; then
			bad=$((bad + 1))
			say "N=$at: -ENOMEM left something behind"
			rmmod quorvane 2>/dev/null
		fi
		;;
	*)
		bad=$((bad + 1)); say "N=$at: $out"
		qv_loaded && rmmod quorvane
		;;
	esac
	dmesg -c >>/tmp/sweep.log
}

# No memory for a record. Records are made in the receive software interrupt,
# where fail-nth (a task's count) does not reach: instead the next atomic slab
# allocation fails (probability 100, times 1, no task filter). Left at that,
# the kernel's own bookkeeping (debug objects refilling their pool, a
# program's memory map) takes the failure first; so the kernel is booted with
# slub_debug=A,kmalloc-192 (the size class of a record, 176 bytes on
# x86-64) and only that cache's allocations are eligible (cache-filter). The
# host's pings come from one ping started before, and the failure is armed
# between two of its packets with shell builtins only; when something else
# took it, it is armed again. A failed record must leave nothing: the next
# packet adds the host anew (a second "adding" line).
scenario_fail_record() {
	debugfs_up
	if [ "$(cat /sys/kernel/slab/kmalloc-192/failslab 2>/dev/null)" != 1 ]; then
		fail "kernel booted without slub_debug=A,kmalloc-192"
		return
	fi
	net_up
	host_add 1 "$M1"
	qv_load
	klog_take >/dev/null
	echo clear >$KMEMLEAK
	echo 0 >$FAILSLAB/times
	echo Y >$FAILSLAB/ignore-gfp-wait
	echo N >$FAILSLAB/task-filter
	echo Y >$FAILSLAB/cache-filter
	echo 0 >$FAILSLAB/verbose
	echo 100 >$FAILSLAB/probability
	# waiting is a read from a fifo that nobody writes: no program starts
	mkfifo /tmp/qv.fifo
	hx 1 ping -q -c 80 -i 0.5 "$GW_IP" >/dev/null 2>&1 &
	local pinger=$! try=1 hit=0
	: >/tmp/sweep.log
	while [ $try -le 30 ] && [ $hit = 0 ]; do
		# the host is known: forget it, then arm for the next packet
		if [ -n "$(row "$M1")" ]; then
			/lib/qv/qvwrite "$QV_PROC" "$(lower "$M1")\n" >/dev/null
		fi
		echo 1 >$FAILSLAB/times
		# shellcheck disable=SC3045 # busybox's sh has read -t
		read -r -t 1 _ <>/tmp/qv.fifo || :
		echo 0 >$FAILSLAB/times
		dmesg -c >/tmp/step.log
		cat /tmp/step.log >>/tmp/sweep.log
		if grep -q 'quorvane_add_entry: failed to alloc memory' /tmp/step.log; then
			hit=$try
		fi
		try=$((try + 1))
	done
	echo 0 >$FAILSLAB/probability
	# the packets after the failure
	# shellcheck disable=SC3045 # busybox's sh has read -t
	read -r -t 2 _ <>/tmp/qv.fifo || :
	dmesg -c >/tmp/after.log
	cat /tmp/after.log >>/tmp/step.log
	cat /tmp/after.log >>/tmp/sweep.log
	echo N >$FAILSLAB/cache-filter
	kill $pinger 2>/dev/null
	wait $pinger 2>/dev/null
	say "the record's allocation failed at try $hit"
	expect_range "the record's allocation failed" $hit 1 30
	expect "a failed record leaves nothing: the next packet adds the host" \
		"$(grep -o 'quorvane_add_entry: .*' /tmp/step.log | tail -n +2 | head -n 3 | tr '\n' '|')" \
		"quorvane_add_entry: failed to alloc memory.|quorvane_add_entry: adding $(lower "$M1").|"
	expect "the host is listed again" "$(field "$M1" "$C_IFNAME")" "br-lan"
	qv_unload
	klog_take >/dev/null
	reports_check "no checker report while records failed" /tmp/sweep.log
	kmemleak_check "no leak after the failed records and unload"
}
