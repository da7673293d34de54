#!/bin/bash
# run.sh ENVFILE QUORVANE_KO OUTDIR [SCENARIO...]
#
# Boots the kernel described by ENVFILE (written by kernels.sh) once per
# scenario, each time with a small initramfs holding busybox, the bridge and
# veth modules, quorvane.ko and the scenarios; prints one PASS or FAIL line
# per scenario and exits non-zero when any failed. Without SCENARIO names,
# runs them all (on NAME=debug, also those of kernels/debug-scenarios.sh; on
# NAME=amd64, also the flow offload scenario of offload.sh; on NAME=amd64
# and NAME=mips-3.10, also the fragmented router of flood.sh; with
# QUORVANE_BIN_<ARCH> naming a static quorvane command for the kernel's
# ARCH, also those of tools-scenarios.sh, with the command in /bin, and on
# NAME=amd64 and NAME=malta with that command, the enforcement scenario of
# enforce.sh, with Debian's nft and the nf_tables modules). A
# scenario's boot adds the kernel command-line words of its BOOT_NAME in
# scenarios.sh.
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
# shellcheck source=../host.sh
. "$here/../host.sh"
[ $# -ge 3 ] || { echo "usage: $0 ENVFILE QUORVANE_KO OUTDIR [SCENARIO...]" >&2; exit 2; }
envfile=$1 ko=$2 out=$3
shift 3
user_timeout=${VM_TIMEOUT:-}
qv_env_load "$envfile" || exit 2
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
# Debian's amd64 and malta kernels with the command also run serve --enforce
# with real traffic: nft, its libraries and nf_tables in the VM.
enforce_scenarios=
case $NAME in amd64 | malta) [ -z "$tools_bin" ] || enforce_scenarios=$here/enforce.sh ;; esac
if [ $# -gt 0 ]; then
	scenarios="$*"
else
	scenarios=$(sed -n 's/^SCENARIOS="\(.*\)"/\1/p' "$here/scenarios.sh")
	if [ -n "$debug_scenarios" ]; then
		skip=" $(sed -n 's/^DEBUG_SKIP="\(.*\)"/\1/p' "$debug_scenarios") "
		kept=
		for s in $scenarios; do
			case $skip in *" $s "*) ;; *) kept="$kept $s" ;; esac
		done
		scenarios="$kept $(sed -n 's/^DEBUG_SCENARIOS="\(.*\)"/\1/p' "$debug_scenarios")"
	fi
	[ -z "$offload_scenarios" ] ||
		scenarios="$scenarios $(sed -n 's/^OFFLOAD_SCENARIOS="\(.*\)"/\1/p' "$offload_scenarios")"
	# the fragmented router (flood.sh) on the gateway's own kernel and on
	# Debian's amd64 one; the hosted kernel models the others' seq_read
	case $NAME in mips-3.10 | amd64) scenarios="$scenarios fragmented" ;; esac
	[ -z "$tools_bin" ] ||
		scenarios="$scenarios $(sed -n 's/^TOOLS_SCENARIOS="\(.*\)"/\1/p' "$here/tools-scenarios.sh")"
	[ -z "$tools_bin" ] ||
		scenarios="$scenarios $(sed -n 's/^SERVE_SCENARIOS="\(.*\)"/\1/p' "$here/serve-scenarios.sh")"
	[ -z "$enforce_scenarios" ] ||
		scenarios="$scenarios $(sed -n 's/^ENFORCE_SCENARIOS="\(.*\)"/\1/p' "$enforce_scenarios")"
fi
jobs=${VM_JOBS:-$(nproc)}
# a slow kernel (VM_JOBS_MAX in its environment file) runs fewer at once
[ -z "${VM_JOBS_MAX:-}" ] || [ "$jobs" -le "$VM_JOBS_MAX" ] || jobs=$VM_JOBS_MAX
# seconds a VM may run: VM_TIMEOUT from the caller, else from ENVFILE, else 300
vm_timeout=${user_timeout:-${VM_TIMEOUT:-300}}

rm -rf "$out"
mkdir -p "$out"
root=$out/root

# --- initramfs -----------------------------------------------------------
qv_root_new "$root"
cp "$here/scenarios.sh" "$here/flood.sh" "$root/lib/qv/"
cp "$ko" "$root/lib/qv/quorvane.ko"
extra_modules=()
if [ -n "$offload_scenarios" ]; then
	cp "$offload_scenarios" "$root/lib/qv/"
	read -ra extra_modules <<<"$(sed -n 's/^OFFLOAD_MODULES="\(.*\)"/\1/p' "$offload_scenarios")"
	qv_root_nft "$root"
fi
if [ -n "$enforce_scenarios" ]; then
	cp "$enforce_scenarios" "$root/lib/qv/"
	read -ra more <<<"$(sed -n 's/^ENFORCE_MODULES="\(.*\)"/\1/p' "$enforce_scenarios")"
	for m in "${more[@]}"; do
		case " ${extra_modules[*]} " in *" $m "*) ;; *) extra_modules+=("$m") ;; esac
	done
	qv_root_nft "$root"
	qv_root_program "$root" "$here/qvflow.c"
	qv_root_program "$root" "$here/qvdns.c"
fi
qv_root_modules "$root" llc stp bridge veth "${extra_modules[@]}"
for h in qvwrite qvframes qvmcast qvread; do
	qv_root_program "$root" "$here/$h.c"
done
# the fragmented scenario's module, built for this kernel
case " $scenarios " in
*" fragmented "*)
	qv_kbuild_module "$here/qvfrag.c" "$out/qvfrag" "$out/qvfrag.log" ||
		{ tail -n 30 "$out/qvfrag.log"; exit 1; }
	cp "$out/qvfrag/qvfrag.ko" "$root/lib/qv/"
	;;
esac
if [ -n "$debug_scenarios" ]; then
	cp "$debug_scenarios" "$root/lib/qv/"
	qv_root_program "$root" "$here/../kernels/failnth.c"
fi
if [ -n "$tools_bin" ]; then
	cp "$tools_bin" "$root/bin/quorvane"
	cp "$here/tools-scenarios.sh" "$here/serve-scenarios.sh" "$root/lib/qv/"
	qv_root_program "$root" "$here/qvtime.c"
fi
qv_root_pack "$root" "$out/initramfs.gz"
qv_initrd_fits "$out/initramfs.gz" || exit 1

# --- one VM per scenario -------------------------------------------------
# boot_args SCENARIO: the kernel command-line words scenarios.sh gives its
# boot (BOOT_SCENARIO="..."), after a space.
boot_args() {
	sed -n "s/^BOOT_$1=\"\(.*\)\"/ \1/p" "$here/scenarios.sh"
}

run_one() {
	local s=$1 start rc qv_boot
	start=$(date +%s)
	rc=0
	qv_boot_command "$out/initramfs.gz" "$out/$s" "$vm_timeout" \
		"qv.scenario=$s qv.slack=${SLACK:-1}$(boot_args "$s")" || rc=$?
	if [ "$rc" = 0 ]; then
		"${qv_boot[@]}" </dev/null >"$out/$s.qemu" 2>&1 &
		echo $! >"$out/$s.pid"
		wait $! || rc=$?
		rm -f "$out/$s.pid"
	fi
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
	result=$(qv_result "$out/$s" "$s")
	if qv_passed "$out/$s" "$s" "$rc"; then
		passed=$((passed + 1))
		echo "PASS $NAME $s (${secs}s, ${result#"$s" pass })"
		# what a scenario measured, for the log
		sed -n 's/^figure: /    /p' "$out/$s.report"
	else
		failed=$((failed + 1))
		echo "FAIL $NAME $s (${secs}s, qemu exit $rc${result:+, $result})"
		qv_why "$out/$s"
	fi
done
echo "$NAME: $passed passed, $failed failed"
[ "$failed" = 0 ]
