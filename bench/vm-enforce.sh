#!/usr/bin/env bash
# What serve --enforce's nftables table costs per packet on a real kernel:
# UDP round trips from a LAN host through br-lan and the gateway's routing
# to a WAN host in the x86-64 VM (or the mipsel one, QV_KERNEL=malta), with
# quorvane.ko loaded and the table off, on (three other hosts held: the
# measured host unthrottled) and with the measured host throttled (at a rate
# its traffic never reaches), in one boot, rounds in rotating order. The
# table is the golden of the tests (tests/serve/enforce.nft), which is
# serve's own text. Prints each configuration's time per round trip and the
# ratios to "off"; in instruction-count mode (the default) a nanosecond is
# a guest instruction, and each round trip passes the table twice (its
# input hook and its output hook), so half the difference is the
# instructions per packet.
#
#   bench/vm-enforce.sh [OUTDIR]
#
# Environment: QV_KERNEL (amd64 or malta), COUNT (round trips per run,
# 2000), ROUNDS (6), QUORVANE_CACHE (as kernels.sh), VM_TIMEOUT (seconds,
# 600), ICOUNT (1; 0 for real time).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
lab=$repo/lab
kname=${QV_KERNEL:-amd64}
case $kname in amd64 | malta) ;; *) echo "vm-enforce: QV_KERNEL is amd64 or malta" >&2; exit 2 ;; esac
out=${1:-$repo/build/vm-enforce-$kname}
count=${COUNT:-2000} rounds=${ROUNDS:-6}

die() { echo "vm-enforce: $*" >&2; exit 1; }

# shellcheck source=../lab/host.sh
. "$lab/host.sh"
# shellcheck source=vm/host-setup.sh
. "$here/vm/host-setup.sh"
vm_bench_setup

echo "== initramfs"
qv_root_new "$root"
cp "$here/vm/enforce-perf.sh" "$root/lib/qv/scenarios.sh"
cp "$out/module/quorvane.ko" "$root/lib/qv/quorvane.ko"
cp "$repo/tests/serve/enforce.nft" "$root/lib/qv/enforce.nft"
qv_root_modules "$root" llc stp bridge veth crc32c_generic libcrc32c nfnetlink nf_tables nft_limit \
	nft_meta_bridge || die "kernel modules"
qv_root_program "$root" "$here/vm/udpecho.c"
qv_root_nft "$root" || die "nft"
qv_root_pack "$root" "$out/initramfs.gz"

icount=()
[ "${ICOUNT:-1}" != 1 ] || icount=(-icount "shift=0,sleep=off")

echo "== VM: $count round trips x $rounds rounds x 3 configurations"
vm=$out/vm
qv_boot_command "$out/initramfs.gz" "$vm" "${VM_TIMEOUT:-600}" \
	"nokaslr qv.scenario=enforce_perf qv.count=$count qv.rounds=$rounds" "${icount[@]}" || die "boot"
rc=0
"${qv_boot[@]}" </dev/null >"$vm.qemu" 2>&1 || rc=$?
qv_passed "$vm" enforce_perf "$rc" || { qv_why "$vm" >&2; die "VM failed (qemu exit $rc; see $vm.console, $vm.report)"; }

echo "== results ($NAME $REL, $(echo "$QEMU ${icount[*]}" | grep -o 'accel [a-z]*\|icount [a-z0-9=,]*' | tr '\n' ' '))"
awk -v kernel="$kname" '
	$1 == "qv-enforce" {
		if ($7 > 0) { print "lost replies in " $2 " round " $3 > "/dev/stderr" }
		v[$2, ++n[$2]] = $9 / $5 # ns per round trip
	}
	function median(c,    i, j, t, a, k) {
		k = n[c]
		for (i = 1; i <= k; i++) a[i] = v[c, i]
		for (i = 1; i <= k; i++)
			for (j = i + 1; j <= k; j++)
				if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
		return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
	}
	END {
		printf "%-10s %5s %12s %10s %14s\n", "config", "runs", "median_ns", "ratio", "per_packet_ns"
		off = median("off")
		for (i = 1; i <= 3; i++) {
			c = (i == 1) ? "off" : (i == 2) ? "on" : "throttled"
			m = median(c)
			printf "%-10s %5d %12.0f %10.3f %14.0f\n", c, n[c], m, m / off, (m - off) / 2
		}
		printf "vm-enforce %s off %.0f on %.0f throttled %.0f ratio_on %.3f ratio_throttled %.3f\n",
		       kernel, off, median("on"), median("throttled"), median("on") / off, median("throttled") / off
	}' "$vm.report"
