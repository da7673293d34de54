# shellcheck shell=bash
# Sourced by bench/tools-vm.sh and bench/serve-vm.sh: one bench scenario of
# the tools in a real kernel's VM, with the static quorvane of the kernel's
# architecture (tools/build-static.sh) and quorvane.ko built for it.
#
#   target_setup KERNEL OUTDIR    the kernel's environment, $bin, the module
#   target_run SCENARIO           the scenario in the VM; its "bench" lines
#
# Environment: QUORVANE_CACHE (as kernels.sh); QUORVANE_BIN, a quorvane
# binary to use instead of the one tools/build-static.sh builds.

# shellcheck source=../../lab/host.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../lab/host.sh"

target_setup() {
	local kernel=$1
	out=$2
	qv_install_packages || exit 1
	env=$(qv_kernel_env "$kernel") || exit 1
	qv_env_load "$env" || exit 1
	mkdir -p "$out"
	out=$(cd "$out" && pwd) # the module's build needs it absolute

	local tools_arch=native
	[ "$ARCH" != mips ] || tools_arch=mipsel
	if [ -n "${QUORVANE_BIN:-}" ]; then
		bin=$QUORVANE_BIN
		echo "== quorvane: $bin"
	else
		echo "== static quorvane ($tools_arch)"
		bin=$("$QV_REPO/tools/build-static.sh" "$tools_arch" "$out/tools" 2>"$out/tools.log" |
			awk '{ print $2 }')
	fi

	echo "== quorvane.ko for $REL"
	qv_module_build "$out/module" "$out/module.log" || { tail -n 30 "$out/module.log"; exit 1; }
}

target_run() {
	echo "== VM"
	export "QUORVANE_BIN_$ARCH=$bin"
	VM_TIMEOUT=${VM_TIMEOUT:-900} "$QV_LAB/vm/run.sh" "$env" "$out/module/quorvane.ko" "$out/vm" "$1"
	grep -a '^bench ' "$out/vm/$1.report"
}
