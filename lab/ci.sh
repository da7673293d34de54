#!/bin/bash
# Builds quorvane.ko for the kernels it is tested on and runs the VM
# scenarios on each:
#
#   amd64    Debian's current amd64 kernel
#   amd64-6.12     Debian's current 6.12 amd64 kernel (two CPUs)
#   amd64-6.12-rt  the same with PREEMPT_RT: softirqs in threads, sleeping
#            spin locks
#   malta    Debian's current mipsel 4kc-malta kernel (SMP, voluntary preemption)
#   debug    x86-64 with KASAN, kmemleak, lockdep, UBSAN, debug objects and
#            failslab, built from Debian's linux-source (kernels/, cached);
#            runs the debug scenarios too, with fewer VMs at once
#   mips-3.10, mips-4.14, mips-5.15
#            prebuilt uniprocessor MIPS32r2 LE Malta kernels without
#            preemption, with the lock validator and atomic-sleep checks
#            (3.10.108 is the gateway's own kernel), from the kernel kits
#   amd64-5.15     prebuilt 5.15.85 x86_64 kernel, from the kernel kits
#   mips-up  (not in the default list) the gateway's configuration built
#            from Debian's linux-source 6.1 (cached by its config)
#
# The kits are read from QUORVANE_KITS (default: shared/kernels beside the
# checkout), checked against their SHA256SUMS and unpacked once into the
# cache; without them, their kernels are skipped with a message.
#
# As root it first installs what it needs (host-packages.list). Prints the wall time
# of every stage and one PASS/FAIL line per scenario; exits non-zero when a
# build or a scenario fails.
#
#   lab/ci.sh [KERNEL...]
#     (default: amd64 amd64-6.12 amd64-6.12-rt malta debug mips-3.10
#      mips-4.14 mips-5.15 amd64-5.15)
#
# Environment: QUORVANE_CACHE (downloads, unpacked kits and the built
# kernels, outside the checkout), QUORVANE_KITS, JOBS (build jobs), VM_JOBS
# (VMs at once).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
kernels=${*:-amd64 amd64-6.12 amd64-6.12-rt malta debug mips-3.10 mips-4.14 mips-5.15 amd64-5.15}
out=$here/build
mkdir -p "$out"

# shellcheck source=host.sh
. "$here/host.sh"

timings=()
stage_start() { stage=$1; stage_t0=$(date +%s); echo "== $stage"; }
stage_end() {
	local secs=$(( $(date +%s) - stage_t0 ))
	timings+=("$(printf '%-28s %4ds' "$stage" "$secs")")
	echo "== $stage: ${secs}s"
}
report_times() {
	echo "== wall time of each stage"
	printf '   %s\n' "${timings[@]}"
}
trap report_times EXIT

# --- packages ------------------------------------------------------------
stage_start "apt"
qv_install_packages || exit 1
stage_end

# The module build must fail on an object with a global constructor: build
# one in place of the module sources and look for the refusal.
selftest_ctor() {
	local src=$out/selftest/src log=$out/selftest/build.log
	rm -rf "$out/selftest"
	mkdir -p "$src/core"
	ln -s "$here/../module/core/kernel.h" "$src/core/kernel.h"
	cp "$here/selftest/global_ctor.cpp" "$src/core/"
	if (qv_env_load "$1" && qv_module_build "$out/selftest/build" "$log" MODULE_SRC="$src"); then
		echo "FAIL the build accepted a global constructor"
		return 1
	fi
	if ! grep -q 'global_ctor.o: forbidden sections: .init_array' "$log"; then
		echo "FAIL the build failed, but not on the constructor:"
		tail -n 20 "$log"
		return 1
	fi
	[ ! -e "$out/selftest/build/module/core/global_ctor.o" ] || { echo "FAIL the refused object was kept"; return 1; }
	echo "PASS the build refuses a global constructor"
}

# The module build must stop on a kernel the glue does not know, before
# compiling, with the message that names it: the tree of $1 presented as
# each of the versions around the supported range.
selftest_versions() {
	local log=$out/selftest-version.log v
	for v in 3.9 3.13 4.3 6.13; do
		rm -rf "$out/selftest-version"
		if (qv_env_load "$1" && qv_module_build "$out/selftest-version" "$log" VERSION="${v%.*}" PATCHLEVEL="${v#*.}"); then
			echo "FAIL the build accepted Linux $v"
			return 1
		fi
		if ! grep -q "quorvane does not build for Linux $v\..*oldest kernel supported is 3.10, the newest 6.12" "$log" ||
			grep -q 'error:' "$log"; then
			echo "FAIL Linux $v was not refused with the message alone:"
			tail -n 10 "$log"
			return 1
		fi
	done
	echo "PASS the build refuses Linux 3.9, 3.13, 4.3 and 6.13 by name"
}

# --- the quorvane command, static, for the guests ---------------------------
# vm/run.sh puts it into the initramfs and runs tools-scenarios.sh with it.
stage_start "static quorvane"
for a in native:x86_64 mipsel:mips; do
	if bin=$("$here/../tools/build-static.sh" "${a%%:*}" "$out/tools-${a%%:*}" 2>"$out/tools-${a%%:*}.log"); then
		echo "   $bin"
		export "QUORVANE_BIN_${a##*:}=${bin#* }"
	else
		tail -n 30 "$out/tools-${a%%:*}.log"
		failed_tools=1
	fi
done
stage_end

# --- kernels, modules, scenarios ------------------------------------------
# count_results LOG WHAT: the closing "N passed, M failed" line of a VM
# runner's LOG added to the totals; WHAT fails when it has failures or no
# such line.
count_results() {
	local summary p f
	summary=$(tail -n 1 "$1")
	p=$(echo "$summary" | sed -n 's/.*: \([0-9]*\) passed, \([0-9]*\) failed/\1/p')
	f=$(echo "$summary" | sed -n 's/.*: \([0-9]*\) passed, \([0-9]*\) failed/\2/p')
	if [ -z "$p" ]; then
		failed_kernels+=("$2 (runner)")
	else
		total_pass=$((total_pass + p)) total_fail=$((total_fail + f))
		[ "$f" = 0 ] || failed_kernels+=("$2")
	fi
}
failed_kernels=()
[ -z "${failed_tools:-}" ] || failed_kernels+=("static quorvane (build)")
skipped_kernels=()
total_pass=0 total_fail=0
for k in $kernels; do
	stage_start "kernel $k"
	rc=0
	"$here/kernels.sh" "$k" >"$out/kernel-$k.log" 2>&1 || rc=$?
	if [ "$rc" = 3 ]; then
		# a kit kernel whose kit is absent
		sed 's/^/   /' "$out/kernel-$k.log"
		skipped_kernels+=("$k")
		stage_end
		continue
	elif [ "$rc" != 0 ]; then
		tail -n 40 "$out/kernel-$k.log"
		failed_kernels+=("$k (kernel)")
		stage_end
		continue
	fi
	stage_end

	env=$QUORVANE_CACHE/$k.env
	(qv_env_load "$env" && echo "   $NAME: $REL, KDIR=$KDIR")

	stage_start "module $k"
	build=$out/module-$k
	rm -rf "$build"
	if ! (qv_env_load "$env" && qv_module_build "$build" "$out/module-$k.log"); then
		tail -n 40 "$out/module-$k.log"
		failed_kernels+=("$k (module build)")
		stage_end
		continue
	fi
	# the module builds without a warning on every kernel
	if grep -n 'warning:' "$out/module-$k.log"; then
		failed_kernels+=("$k (module build warnings)")
	fi
	stage_end

	# on the debug kernel too, where the linked module may hold the C
	# glue's KASAN constructors but a C++ object still may not
	if [ "$k" = amd64 ] || [ "$k" = debug ]; then
		stage_start "build refuses a constructor"
		if ! selftest_ctor "$env"; then
			failed_kernels+=("$k (the build accepted a global constructor)")
		fi
		stage_end
	fi
	if [ "$k" = amd64 ]; then
		stage_start "build refuses unknown kernels"
		selftest_versions "$env" || failed_kernels+=("$k (the build accepted an unknown kernel)")
		stage_end
	fi

	stage_start "scenarios $k"
	"$here/vm/run.sh" "$env" "$build/quorvane.ko" "$out/vm-$k" | tee "$out/vm-$k.log" || true
	count_results "$out/vm-$k.log" "$k"
	stage_end

	# The router bundle built for the kernel with its one command, installed
	# and run under busybox init (vm/router.sh): on the gateway's own kernel
	# with the history in RAM, on Debian's malta kernel with it on a disk
	# (the flash figures, a reboot, a power cut).
	disk=
	case $k in mips-3.10) disk=no ;; malta) disk=yes ;; esac
	if [ -n "$disk" ] && [ -n "${QUORVANE_BIN_mips:-}" ]; then
		stage_start "router bundle $k"
		if (qv_env_load "$env" && BUILD=$out/bundle-$k QUORVANE_BIN=$QUORVANE_BIN_mips \
			"$here/../deploy/router/bundle.sh" --kdir "$KDIR" --arch mipsel \
			--out "$out/bundle-$k.tar.gz" >"$out/bundle-$k.log" 2>&1); then
			sed -n 's/^  /   /p' "$out/bundle-$k.log"
			DISK=$disk "$here/vm/router.sh" "$env" "$out/bundle-$k.tar.gz" "$out/router-$k" | tee "$out/router-$k.log" || true
			count_results "$out/router-$k.log" "$k (router)"
		else
			tail -n 30 "$out/bundle-$k.log"
			failed_kernels+=("$k (router bundle)")
		fi
		stage_end
	fi
done

echo "== VM scenarios on $kernels"
[ ${#skipped_kernels[@]} = 0 ] || echo "skipped (no kernel kits): ${skipped_kernels[*]}"
[ ${#failed_kernels[@]} = 0 ] || echo "failed: ${failed_kernels[*]}"
echo "vm: $total_pass passed, $total_fail failed"
[ ${#failed_kernels[@]} = 0 ]
