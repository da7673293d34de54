#!/usr/bin/env bash
# The side that reads the host table, on real kernels in QEMU, at 1024, 4096
# and 8192 hosts (HOSTS, comma separated): the listing, the sampler, the
# records' memory, how long a reader holds software interrupts off, and
# quorvane serve reading the table.
#
#   bench/readside.sh [KERNEL...]     KERNEL: mips-3.10 (the gateway's own
#                                     kit; the default), mips (Debian's
#                                     malta), x86_64 (Debian's amd64),
#                                     mips-4.14, mips-5.15 (the other kits)
#
# Two boots per kernel (bench/vm/readside.sh is their guest side):
#
# - under QEMU's instruction counting (-icount shift=0: one nanosecond of
#   the guest's clock per instruction; ICOUNT=0 turns it off): one read of
#   /proc/quorvane to its end in 4 KiB reads, its instructions per record
#   (the least of five reads: the iterator, the lock, the formatting, the
#   copy to user space and whatever the kernel runs meanwhile), and cat of
#   it against cat of a copy in tmpfs (copy_ratio); the slab pages the
#   hosts added to the cache that holds the records, plus the index (one
#   block of 2^k pointers); at the largest count, quorvane serve's processor
#   time per 2 s reading (over 60 s of readings, from its user and system
#   time) and the time of a /metrics and an /api/hosts request (busybox
#   wget, the least of five, each after a new reading);
# - with the gdb stub (bench/vm/readside.py): two sampler runs single-
#   stepped, the instructions inside the module per record; then, with
#   BHOFF=1, one read of the listing with a watchpoint on every record's
#   MAC: the most records whose MAC was read between one taking of the
#   table lock (software interrupts off) and its release. Slow: it breaks
#   at kernel functions the kernel itself calls all the time (a 1024-host
#   table takes many minutes), so it is not run by default.
#
# Prints, per kernel and host count:
#   listing-cost KERNEL hosts N instructions_per_record R copy_ratio X
#   sampler-cost KERNEL hosts N own_per_record R
#   record-memory KERNEL hosts N bytes B
#   bh-off KERNEL hosts N max_records M
# and at the largest count:
#   serve-cost KERNEL hosts N cpu_ms_per_reading T core_percent P
#   serve-request KERNEL hosts N path PATH us T bytes B
# (detail lines "rs-..." above them). Needs the kernels of lab/kernels.sh,
# qemu, python3, the cross compiler (lab/packages), root the first time.
# OUT (build/readside) keeps the logs; BOOTS=count or BOOTS=steps runs one
# of the two boots; STEPS (mips-3.10) names the kernels of the stepped boot.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
lab=$repo/lab
out=${OUT:-$repo/build/readside}
kernels=${*:-mips-3.10}
# the boots (BOOTS="count" or "steps" for one of them); the stepped one on
# the kernels of STEPS (the 3.10 kit) alone
boots=${BOOTS:-count steps}
steps_on=${STEPS:-mips-3.10}
hosts=${HOSTS:-1024,4096,8192}

die() { echo "readside: $*" >&2; exit 1; }

# shellcheck source=../lab/host.sh
. "$lab/host.sh"
qv_install_packages || die "installing the lab's packages failed"
command -v python3 >/dev/null || die "python3 not installed"

# boot DIR SCENARIO APPEND [QEMU-ARG...]: starts the VM in the background
# (its pid in qemu_pid)
boot() {
	local dir=$1 scenario=$2 append=$3
	shift 3
	rm -f "$dir/$scenario.report" "$dir/$scenario.console"
	qv_boot_command "$dir/initramfs.gz" "$dir/$scenario" "${RS_TIMEOUT:-3600}" \
		"nokaslr qv.scenario=$scenario qv.hosts=$hosts $append" "$@" || die "boot"
	"${qv_boot[@]}" </dev/null >"$dir/$scenario.qemu" 2>&1 &
	qemu_pid=$!
}

# finish DIR SCENARIO: waits for the VM and checks its report
finish() {
	local rc=0
	wait "$qemu_pid" || rc=$?
	qv_passed "$1/$2" "$2" "$rc" || { qv_why "$1/$2" >&2; die "$2: the VM failed (qemu exit $rc; see $1/$2.report)"; }
}

run_kernel() {
	local kernel=$1 kname port dir root bin tools_arch=native n line
	case $kernel in
	mips-3.10) kname=mips-3.10 port=${GDB_PORT:-21334} ;;
	mips) kname=malta port=$((${GDB_PORT:-21334} + 1)) ;;
	x86_64) kname=amd64 port=$((${GDB_PORT:-21334} + 2)) ;;
	mips-4.14) kname=mips-4.14 port=$((${GDB_PORT:-21334} + 3)) ;;
	mips-5.15) kname=mips-5.15 port=$((${GDB_PORT:-21334} + 4)) ;;
	*) die "unknown kernel $kernel (mips-3.10, mips, x86_64, mips-4.14, mips-5.15)" ;;
	esac
	env=$(qv_kernel_env "$kname") || die "kernels.sh $kname failed"
	dir=$out/$kernel
	# a boot not run keeps the figures of its last run
	rm -rf "$dir/root" "$dir/module"
	[[ " $boots " != *" steps "* ]] || rm -f "$dir"/steps-*
	mkdir -p "$dir"
	root=$dir/root
	qv_env_load "$env" || die "bad environment $env"
	[ "$ARCH" != mips ] || tools_arch=mipsel
	bin=$("$repo/tools/build-static.sh" "$tools_arch" "$out/tools-$kernel" 2>"$dir/tools.log" |
		awk '{ print $2 }') || { tail -n 30 "$dir/tools.log" >&2; die "$kernel: static quorvane"; }
	qv_module_build "$dir/module" "$dir/module.log" MODULE_SRC="$repo/module" ||
		{ tail -n 30 "$dir/module.log" >&2; die "$kernel: module build failed"; }
	qv_root_new "$root"
	cp "$here/vm/readside.sh" "$root/lib/qv/scenarios.sh"
	cp "$dir/module/quorvane.ko" "$root/lib/qv/quorvane.ko"
	cp "$bin" "$root/bin/quorvane"
	for p in "$lab/vm/qvframes.c" "$lab/vm/qvtime.c" "$here/vm/qvread.c"; do
		qv_root_program "$root" "$p"
	done
	qv_root_modules "$root" llc stp bridge veth || die "$kernel: kernel modules"
	qv_root_pack "$root" "$dir/initramfs.gz"

	# the counted boot
	local icount=()
	[ "${ICOUNT:-1}" != 1 ] || icount=(-icount "shift=0,sleep=on")
	if [[ " $boots " = *" count "* ]]; then
		boot "$dir" readside_count "" "${icount[@]}"
		finish "$dir" readside_count
	fi
	if [[ " $boots " != *" steps "* ]] || [[ " $steps_on " != *" $kernel "* ]]; then
		report "$kernel" "$dir"
		return
	fi
	# the readers' watch finds the table by its symbol
	if ! grep -q '^CONFIG_KALLSYMS_ALL=y' "$KDIR/.config" 2>/dev/null; then
		echo "readside: $kernel: no sampler and bh-off figures (its kallsyms has no module data)"
		report "$kernel" "$dir"
		return
	fi

	# the stepped boot; the kernel functions the module takes software
	# interrupts off and on with, as its build bound them
	local bh=() f
	for f in spin_lock_bh local_bh_disable spin_unlock_bh local_bh_enable; do
		bh+=("$(sed -n "s/^#define QVK_BIND_$f \"\(.*\)\"/\1/p" "$dir/module/kernel_layout.h")")
	done
	if [ -z "${bh[0]}" ] || [ -z "${bh[2]}" ]; then die "$kernel: no lock functions in kernel_layout.h"; fi
	boot "$dir" readside_steps "qv.wait=${WAIT:-20} qv.bh=$(IFS=,; echo "${bh[*]}")" -gdb "tcp:127.0.0.1:$port"
	trap 'kill $qemu_pid 2>/dev/null || true' EXIT
	for n in ${hosts//,/ }; do
		local i=0 ready
		until line=$(grep -a "^qv-rs-ready $n " "$dir/readside_steps.report" 2>/dev/null); do
			kill -0 "$qemu_pid" 2>/dev/null || die "$kernel: the VM ended before $n hosts were ready"
			i=$((i + 1))
			[ $i -lt 2400 ] || die "$kernel: $n hosts never ready"
			sleep 0.5
		done
		# qv-rs-ready N SAMPLER BASE SIZE STEXT BH TABLE (BH: the qv.bh=
		# functions' addresses; the table's symbol from kallsyms: a kernel
		# with all symbols in it)
		read -ra ready <<<"$line"
		[ ${#ready[@]} = 8 ] || die "$kernel: bad ready line (no module data in kallsyms?): $line"
		timeout 1800 python3 "$here/vm/readside.py" "$port" "$ARCH" "$n" "${ready[@]:2:6}" \
			>"$dir/steps-$n.out" 2>"$dir/steps-$n.log" ||
			{ cat "$dir/steps-$n.log" >&2; die "$kernel: readside.py failed at $n hosts"; }
	done
	finish "$dir" readside_steps
	trap - EXIT
	report "$kernel" "$dir"
}

# report KERNEL DIR: the detail lines, then the bench's lines
report() {
	local kernel=$1 dir=$2 n
	grep -ash '^rs-' "$dir/readside_count.report" || true
	cat "$dir"/steps-*.out 2>/dev/null || true
	[ ! -e "$dir/readside_count.report" ] || awk -v k="$kernel" '
		function v(name,   i) { for (i = 1; i < NF; i++) if ($i == name) return $(i + 1) }
		$1 == "rs-listing" { printf "listing-cost %s hosts %s instructions_per_record %s copy_ratio %s\n", k, v("hosts"), v("instructions_per_record"), v("copy_ratio") }
		$1 == "rs-memory" { printf "record-memory %s hosts %s bytes %s\n", k, v("hosts"), v("bytes") }
		$1 == "rs-serve" { printf "serve-cost %s hosts %s cpu_ms_per_reading %s core_percent %s\n", k, v("hosts"), v("cpu_ms_per_reading"), v("core_percent") }
		$1 == "rs-request" { printf "serve-request %s hosts %s path %s us %s bytes %s\n", k, v("hosts"), v("path"), v("us"), v("bytes") }
	' "$dir/readside_count.report"
	for n in ${hosts//,/ }; do
		[ -e "$dir/steps-$n.out" ] || continue
		awk -v k="$kernel" -v n="$n" '
			$1 == "sampler" { printf "sampler-cost %s hosts %s own_per_record %.1f\n", k, n, $3 / n }
			$1 == "bhoff" { printf "bh-off %s hosts %s max_records %s\n", k, n, $3 }
		' "$dir/steps-$n.out"
	done
}

# one VM at a time: under instruction counting a guest's idle time follows
# the host's clock, and VMs at once slow each other down
mkdir -p "$out"
for k in $kernels; do
	run_kernel "$k" 2>&1 | tee "$out/$k.log"
	[ "${PIPESTATUS[0]}" = 0 ] || die "$k failed (logs in $out)"
done
