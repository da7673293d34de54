#!/bin/bash
# run.sh ENVFILE QUORVANE_KO OUTDIR [SCENARIO...]
#
# Boots the kernel described by ENVFILE (written by kernels.sh) once per
# scenario, each time with a small initramfs holding busybox, the bridge and
# veth modules, quorvane.ko and the scenarios; prints one PASS or FAIL line
# per scenario and exits non-zero when any failed. Without SCENARIO names,
# runs them all (on NAME=debug, also those of kernels/debug-scenarios.sh; on
# NAME=amd64, also the flow offload scenario of offload.sh; with
# QUORVANE_BIN_<ARCH> naming a static quorvane command for the kernel's
# ARCH, also those of tools-scenarios.sh, with the command in /bin).
# ENVFILE's BUILTIN names the kernel's modules.builtin: the drivers it lists
# are not looked for under MODDIR. ENVFILE's INITRD_ADDR (physical),
# INITRD_VBASE and INITRD_HEADROOM load the initramfs with QEMU's generic
# loader and pass its place on the command line, for a kernel that cannot
# take QEMU's -initrd (3.10 MIPS). ENVFILE's TOOLS=no leaves out the tools
# and serve scenarios.
# VM_JOBS VMs run at once (default: the number of cores, at most the
# VM_JOBS_MAX of ENVFILE). ENVFILE's SLACK (default 1) scales the timing
# slack of the scenarios that depend on real time.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 3 ] || { echo "usage: $0 ENVFILE QUORVANE_KO OUTDIR [SCENARIO...]" >&2; exit 2; }
envfile=$1 ko=$2 out=$3
shift 3
user_timeout=${VM_TIMEOUT:-}
# shellcheck disable=SC1090
. "$envfile"
[ -f "$ko" ] || { echo "no module $ko" >&2; exit 2; }
# The debug kernel (NAME=debug) also runs the scenarios that need its
# checkers and fault injection.
debug_scenarios=
[ "$NAME" != debug ] || debug_scenarios=$here/../kernels/debug-scenarios.sh
# Debian's amd64 kernel (NAME=amd64) also runs the flow offload scenario,
# which needs nft, its libraries and netfilter modules in the VM.
offload_scenarios=
[ "$NAME" != amd64 ] || offload_scenarios=$here/offload.sh
tools_var=QUORVANE_BIN_$ARCH
tools_bin=${!tools_var:-}
[ "${TOOLS:-}" != no ] || tools_bin=
if [ $# -gt 0 ]; then
	scenarios="$*"
else
	scenarios=$(sed -n 's/^SCENARIOS="\(.*\)"/\1/p' "$here/scenarios.sh")
	[ -z "$debug_scenarios" ] ||
		scenarios="$scenarios $(sed -n 's/^DEBUG_SCENARIOS="\(.*\)"/\1/p' "$debug_scenarios")"
	[ -z "$offload_scenarios" ] ||
		scenarios="$scenarios $(sed -n 's/^OFFLOAD_SCENARIOS="\(.*\)"/\1/p' "$offload_scenarios")"
	[ -z "$tools_bin" ] ||
		scenarios="$scenarios $(sed -n 's/^TOOLS_SCENARIOS="\(.*\)"/\1/p' "$here/tools-scenarios.sh")"
	[ -z "$tools_bin" ] ||
		scenarios="$scenarios $(sed -n 's/^SERVE_SCENARIOS="\(.*\)"/\1/p' "$here/serve-scenarios.sh")"
fi
jobs=${VM_JOBS:-$(nproc)}
# a slow kernel (VM_JOBS_MAX in its environment file) runs fewer at once
[ -z "${VM_JOBS_MAX:-}" ] || [ "$jobs" -le "$VM_JOBS_MAX" ] || jobs=$VM_JOBS_MAX
# seconds a VM may run: VM_TIMEOUT from the caller, else from ENVFILE, else 300
vm_timeout=${user_timeout:-${VM_TIMEOUT:-300}}

rm -rf "$out"
mkdir -p "$out/root/bin" "$out/root/lib/qv"
root=$out/root

# --- initramfs -----------------------------------------------------------
cp "$BUSYBOX" "$root/bin/busybox"
cp "$here/init" "$root/init"
cp "$here/lib.sh" "$here/scenarios.sh" "$here/flood.sh" "$root/lib/qv/"
cp "$ko" "$root/lib/qv/quorvane.ko"
extra_modules=
if [ -n "$offload_scenarios" ]; then
	cp "$offload_scenarios" "$root/lib/qv/"
	extra_modules=$(sed -n 's/^OFFLOAD_MODULES="\(.*\)"/\1/p' "$offload_scenarios")
	# nft and the shared libraries it loads, at the same paths
	nft=$(command -v nft) || { echo "nft not found (apt-get install nftables)" >&2; exit 1; }
	mkdir -p "$root/usr/sbin"
	cp "$nft" "$root/usr/sbin/nft"
	ldd "$nft" | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }' | while read -r lib; do
		mkdir -p "$root$(dirname "$lib")"
		cp -L "$lib" "$root$lib"
	done
fi
for m in llc stp bridge veth $extra_modules; do
	# built into the kernel: nothing to load
	if [ -n "${BUILTIN:-}" ] && grep -Eq "(^|/)$m\.ko\$" "$BUILTIN"; then continue; fi
	f=$(find "$MODDIR" -name "$m.ko" -o -name "$m.ko.xz" | head -n1)
	[ -n "$f" ] || { echo "no $m module under $MODDIR" >&2; exit 1; }
	case $f in
	*.xz) xz -dc "$f" >"$root/lib/qv/$m.ko" ;;
	*) cp "$f" "$root/lib/qv/$m.ko" ;;
	esac
done
for h in qvwrite qvframes qvmcast; do
	"${CROSS_COMPILE}gcc" -static -O2 -Wall -Wextra -o "$root/lib/qv/$h" "$here/$h.c"
done
if [ -n "$debug_scenarios" ]; then
	cp "$debug_scenarios" "$root/lib/qv/"
	"${CROSS_COMPILE}gcc" -static -O2 -Wall -Wextra -o "$root/lib/qv/failnth" "$here/../kernels/failnth.c"
fi
if [ -n "$tools_bin" ]; then
	cp "$tools_bin" "$root/bin/quorvane"
	cp "$here/tools-scenarios.sh" "$here/serve-scenarios.sh" "$root/lib/qv/"
	"${CROSS_COMPILE}gcc" -static -O2 -Wall -Wextra -o "$root/lib/qv/qvtime" "$here/qvtime.c"
fi
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$out/initramfs.gz"

# how the kernel gets the initramfs
initrd_args=(-initrd "$out/initramfs.gz") initrd_append=
if [ -n "${INITRD_ADDR:-}" ]; then
	size=$(stat -c %s "$out/initramfs.gz")
	mem=$(echo "$QEMU" | sed -n 's/.*-m \([0-9]*\).*/\1/p')
	[ $((INITRD_ADDR + size + ${INITRD_HEADROOM:-0})) -le $((mem * 1024 * 1024)) ] ||
		{ echo "the initramfs ($size bytes) does not fit below ${mem}M at $INITRD_ADDR" >&2; exit 1; }
	initrd_args=(-device "loader,file=$out/initramfs.gz,addr=$INITRD_ADDR,force-raw=on")
	initrd_append=" rd_start=$(printf '0x%x' $((INITRD_ADDR + ${INITRD_VBASE:-0}))) rd_size=$size"
fi

# --- one VM per scenario -------------------------------------------------
run_one() {
	local s=$1 start rc
	start=$(date +%s)
	rc=0
	# shellcheck disable=SC2086
	timeout --foreground "$vm_timeout" $QEMU -no-reboot -nic none \
		-display none -monitor none \
		-serial "file:$out/$s.console" -serial "file:$out/$s.report" \
		-kernel "$KERNEL" "${initrd_args[@]}" \
		-append "console=$CONSOLE loglevel=5 panic=-1 qv.scenario=$s qv.slack=${SLACK:-1}$initrd_append" \
		</dev/null >"$out/$s.qemu" 2>&1 &
	echo $! >"$out/$s.pid"
	wait $! || rc=$?
	rm -f "$out/$s.pid"
	echo "$rc $(( $(date +%s) - start ))" >"$out/$s.status"
}

# A VM left behind would run on until its timeout.
trap 'cat "$out"/*.pid 2>/dev/null | xargs -r kill 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
for s in $scenarios; do
	while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
	run_one "$s" &
done
wait

# --- report --------------------------------------------------------------
passed=0 failed=0
for s in $scenarios; do
	read -r rc secs <"$out/$s.status"
	report=$out/$s.report
	result=$(grep -a "^qv-result $s " "$report" 2>/dev/null || true)
	crash=$(grep -aE 'Kernel panic|Oops|BUG:|Call Trace' "$out/$s.console" 2>/dev/null | head -n 5 || true)
	if [ "$rc" = 0 ] && [ -n "$result" ] && [ "${result#qv-result $s pass}" != "$result" ] && [ -z "$crash" ]; then
		passed=$((passed + 1))
		echo "PASS $NAME $s (${secs}s, ${result#qv-result $s pass })"
		# what a scenario measured, for the log
		sed -n 's/^figure: /    /p' "$report"
	else
		failed=$((failed + 1))
		echo "FAIL $NAME $s (${secs}s, qemu exit $rc${result:+, ${result#qv-result }})"
		grep -a '^not ok\|^|\|^---' "$report" 2>/dev/null | head -n 40 | sed 's/^/    /' || true
		[ -z "$crash" ] || printf '    console: %s\n' "$crash"
		if [ -z "$result" ]; then
			echo "    last console lines:"
			tail -n 15 "$out/$s.console" 2>/dev/null | sed 's/^/    | /' || true
		fi
	fi
done
echo "$NAME: $passed passed, $failed failed"
[ "$failed" = 0 ]
