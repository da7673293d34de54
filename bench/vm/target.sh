# Sourced by bench/tools-vm.sh and bench/serve-vm.sh: one bench scenario of
# the tools in a real kernel's VM, with the static quorvane of the kernel's
# architecture (tools/build-static.sh) and quorvane.ko built for it.
#
#   target_setup KERNEL OUTDIR    the kernel's environment, $bin, the module
#   target_run SCENARIO           the scenario in the VM; its "bench" lines
#
# Environment: QUORVANE_CACHE (as kernels.sh); QUORVANE_BIN, a quorvane
# binary to use instead of the one tools/build-static.sh builds.

target_setup() {
	kernel=$1 out=$2
	if [ "$(id -u)" = 0 ]; then
		export QUORVANE_CACHE=${QUORVANE_CACHE:-/var/cache/quorvane}
	else
		export QUORVANE_CACHE=${QUORVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quorvane}
	fi
	env=$QUORVANE_CACHE/$kernel.env
	[ -f "$env" ] || "$port/kernels.sh" "$kernel"
	# shellcheck disable=SC1090
	. "$env"
	mkdir -p "$out"

	local tools_arch=native
	[ "$ARCH" != mips ] || tools_arch=mipsel
	if [ -n "${QUORVANE_BIN:-}" ]; then
		bin=$QUORVANE_BIN
		echo "== quorvane: $bin"
	else
		echo "== static quorvane ($tools_arch)"
		bin=$("$repo/tools/build-static.sh" "$tools_arch" "$out/tools" 2>"$out/tools.log" |
			awk '{ print $2 }')
	fi

	echo "== quorvane.ko for $REL"
	make -s -C "$port" KDIR="$KDIR" ARCH="$ARCH" CROSS_COMPILE="$CROSS_COMPILE" \
		BUILD="$out/module" >"$out/module.log" 2>&1 || { tail -n 30 "$out/module.log"; exit 1; }
}

target_run() {
	echo "== VM"
	export "QUORVANE_BIN_$ARCH=$bin"
	VM_TIMEOUT=${VM_TIMEOUT:-900} "$port/vm/run.sh" "$env" "$out/module/quorvane.ko" "$out/vm" "$1"
	grep -a '^bench ' "$out/vm/$1.report"
}
