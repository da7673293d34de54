#!/usr/bin/env bash
# The module's cost on a real kernel: the real port's x86-64 VM (or the
# mipsel one, QV_KERNEL=malta), UDP round
# trips from a LAN host through br-lan and the gateway's routing to a WAN
# host, measured in one boot with nothing loaded, with two empty hooks at the
# module's hook points (the floor), with quorvane.ko, and with an nftables
# per-MAC counter (both directions on br-lan), rounds in rotating order, at
# each table size of HOSTS: the module's table and both nftables sets hold
# that many hosts, the measured one and made-up ones (their frames in, a
# datagram out to each through a permanent neighbour entry). Prints, per
# table size, each configuration's time per round trip, the overheads
# against nothing loaded and their ratio, and one line
#   vm-compare KERNEL hosts N module M nftables X ratio R
# (M, X: thousands of guest instructions per round trip added by each, by
# the median of the differences within rounds; R = M / X).
#
#   bench/vm-compare.sh [OUTDIR]
#
# Uses the lab (lab/): kernels.sh for the kernel, the port's
# Makefile for quorvane.ko, and the VM's /init and lib.sh; this script only
# adds to the VM what the comparison needs (nft with its libraries, the
# nf_tables modules, the floor module, a UDP echo program, the made-up
# hosts' frame and neighbour programs). As root it first installs what the
# lab needs (lab/host-packages.list); the kernel download needs root the
# first time.
#
# Environment: QV_KERNEL (amd64, Debian's amd64 kernel, or malta, Debian's
# mipsel 4kc-malta kernel; the guest's nft and its libraries then come from
# Debian's mipsel packages, fetched with apt-get download into the cache),
# COUNT (round trips per run, 2000), ROUNDS (5, per table size), HOSTS (the
# table sizes, comma separated, 1,4096; at most 65535), QUORVANE_CACHE (as
# kernels.sh), VM_TIMEOUT (seconds, 600), ICOUNT (1: instruction-count mode,
# 0: real time), STALL (seconds without output after which a boot is
# stopped, 120) and ATTEMPTS (boots at most, 3).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
lab=$repo/lab
kname=${QV_KERNEL:-amd64}
case $kname in amd64 | malta) ;; *) echo "vm-compare: QV_KERNEL is amd64 or malta" >&2; exit 2 ;; esac
out=${1:-$repo/build/vm-compare-$kname}
count=${COUNT:-2000} rounds=${ROUNDS:-5} hosts=${HOSTS:-1,4096}
[[ $hosts =~ ^[0-9]+(,[0-9]+)*$ ]] || { echo "vm-compare: HOSTS is a list of numbers" >&2; exit 2; }

die() { echo "vm-compare: $*" >&2; exit 1; }

# shellcheck source=../lab/host.sh
. "$lab/host.sh"
# shellcheck source=vm/host-setup.sh
. "$here/vm/host-setup.sh"
vm_bench_setup

echo "== floor module"
qv_kbuild_module "$here/vm/qvfloor.c" "$out/floor" "$out/floor.log" ||
	{ tail -n 30 "$out/floor.log"; die "floor module build failed"; }

echo "== initramfs"
qv_root_new "$root"
cp "$here/vm/perf.sh" "$root/lib/qv/scenarios.sh"
cp "$out/module/quorvane.ko" "$root/lib/qv/quorvane.ko"
cp "$out/floor/qvfloor.ko" "$root/lib/qv/qvfloor.ko"
qv_root_modules "$root" llc stp bridge veth crc32c_generic libcrc32c nfnetlink nf_tables || die "kernel modules"
qv_root_program "$root" "$here/vm/udpecho.c"
qv_root_program "$root" "$here/vm/qvneigh.c"
qv_root_program "$root" "$lab/vm/qvframes.c"
qv_root_nft "$root" || die "nft"
qv_root_pack "$root" "$out/initramfs.gz"

# In instruction-count mode the guest's clock advances by one nanosecond per
# guest instruction and skips idle time, so a round trip's "time" is the
# instructions the guest kernel and programs ran for it, whatever the load
# of this machine and however slowly the emulator runs them.
icount=()
[ "${ICOUNT:-1}" != 1 ] || icount=(-icount "shift=0,sleep=off")

echo "== VM: $count round trips x $rounds rounds x 4 configurations at $hosts LAN host(s)"
vm=$out/vm
qv_boot_command "$out/initramfs.gz" "$vm" "${VM_TIMEOUT:-600}" \
	"nokaslr qv.scenario=perf qv.count=$count qv.rounds=$rounds qv.hosts=$hosts" "${icount[@]}" || die "boot"

# boot_watched: one boot, stopped when its console and report stay
# unchanged for STALL seconds (120): now and then QEMU in instruction-count
# mode stops for good (its CPU thread spins in the timers' handling), at
# boot or in a run, and ignores SIGTERM then; timeout (qv_boot) forwards
# the signal and sends SIGKILL 30 s later.
boot_watched() {
	local stall=${STALL:-120} last=-1 idle=0 size pid
	"${qv_boot[@]}" </dev/null >"$vm.qemu" 2>&1 &
	pid=$!
	while kill -0 "$pid" 2>/dev/null; do
		sleep 5
		size=$(cat "$vm.console" "$vm.report" 2>/dev/null | wc -c)
		if [ "$size" != "$last" ]; then
			last=$size idle=0
		else
			idle=$((idle + 5))
		fi
		if [ $idle -ge "$stall" ]; then
			echo "vm-compare: the VM wrote nothing for ${stall}s: stopped" >&2
			kill -TERM "$pid" 2>/dev/null || true
			idle=-3600
		fi
	done
	wait "$pid"
}

# A boot that stalled is booted again, up to ATTEMPTS (3) boots in all.
attempt=1
while :; do
	rc=0
	boot_watched || rc=$?
	qv_passed "$vm" perf "$rc" && break
	if grep -aq '^qv-result ' "$vm.report" 2>/dev/null || [ "$attempt" -ge "${ATTEMPTS:-3}" ]; then
		qv_why "$vm" >&2
		die "VM failed (qemu exit $rc; see $vm.console, $vm.report)"
	fi
	attempt=$((attempt + 1))
	echo "== VM ended without a result (qemu exit $rc): boot $attempt"
	mkdir -p "$out/stalled"
	for f in "$vm".*; do mv "$f" "$out/stalled/$(basename "$f").$((attempt - 1))"; done
done

echo "== results ($NAME $REL, $(echo "$QEMU ${icount[*]}" | grep -o 'accel [a-z]*\|icount [a-z0-9=,]*' | tr '\n' ' '))"
for h in ${hosts//,/ }; do
echo
echo "-- $h LAN host(s) known to each counter"
awk -v hosts="$h" -v kernel="$kname" '
	$1 == "qv-perf" && $2 == hosts {
		cfg = $3
		if ($8 > 0) { print "lost replies in " cfg " round " $4 > "/dev/stderr" }
		v[cfg, ++n[cfg]] = $10 / $6 / 1000.0 # microseconds per round trip
		r[cfg, $4] = v[cfg, n[cfg]]
		if ($4 > rounds) rounds = $4
	}
	# Median of the differences within each round: the three runs of a round
	# follow each other, so drifts of the machine load mostly cancel.
	function paired(c,    i, k, a, j, t) {
		k = 0
		for (i = 1; i <= rounds; i++)
			if ((c, i) in r && ("none", i) in r)
				a[++k] = r[c, i] - r["none", i]
		for (i = 1; i <= k; i++)
			for (j = i + 1; j <= k; j++)
				if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
		return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
	}
	function median(c,    i, j, t, a, k) {
		k = n[c]
		for (i = 1; i <= k; i++) a[i] = v[c, i]
		for (i = 1; i <= k; i++)
			for (j = i + 1; j <= k; j++)
				if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
		return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
	}
	function least(c,    i, lo) {
		lo = v[c, 1]
		for (i = 2; i <= n[c]; i++) if (v[c, i] < lo) lo = v[c, i]
		return lo
	}
	function most(c,    i, hi) {
		hi = v[c, 1]
		for (i = 2; i <= n[c]; i++) if (v[c, i] > hi) hi = v[c, i]
		return hi
	}
	# Overheads against nothing loaded, by the median and by the fastest run
	# (the run least disturbed by other work on the machine).
	END {
		printf "%-8s %5s %10s %10s %10s %10s %10s\n", "config", "runs", "median_us", "min_us",
		       "max_us", "ovh_med", "ovh_min"
		for (i = 1; i <= 4; i++) {
			c = (i == 1) ? "none" : (i == 2) ? "floor" : (i == 3) ? "module" : "nft"
			med[c] = median(c); lo[c] = least(c)
			printf "%-8s %5d %10.2f %10.2f %10.2f %9.2f%% %9.2f%%\n", c, n[c], med[c], lo[c],
			       most(c), 100 * (med[c] - med["none"]) / med["none"],
			       100 * (lo[c] - lo["none"]) / lo["none"]
		}
		printf "\nper round trip (2 counted packets on br-lan, 2 WAN fast exits), module/nftables:\n"
		om = paired("module"); on = paired("nft"); of = paired("floor")
		printf "  by the median of differences within rounds: module %.2f us, nftables %.2f us", om, on
		if (on > 0) printf ", ratio %.2f\n", om / on; else printf "\n"
		printf "  the floor (empty hooks) %.2f us: module/floor %.2f, module less floor %.2f us," \
		       " its ratio to nftables %.2f\n", of, (of > 0 ? om / of : 0), om - of,
		       (on > 0 ? (om - of) / on : 0)
		om = med["module"] - med["none"]; on = med["nft"] - med["none"]
		printf "  by median: module %.2f us, nftables %.2f us", om, on
		if (on > 0) printf ", ratio %.2f\n", om / on; else printf "\n"
		om = lo["module"] - lo["none"]; on = lo["nft"] - lo["none"]
		printf "  by fastest run: module %.2f us, nftables %.2f us", om, on
		if (on > 0) printf ", ratio %.2f\n", om / on; else printf "\n"
		om = paired("module"); on = paired("nft")
		printf "vm-compare %s hosts %d module %.2f nftables %.2f ratio %.3f\n", kernel, hosts, om, on,
		       (on > 0 ? om / on : 0)
	}
' "$vm.report"
done
