#!/usr/bin/env bash
# The quorvane command's time on the target: in the uniprocessor MIPS32r2
# VM (the gateway's kernel configuration, software-emulated), quorvane list
# and quorvane list --json at 2048 and 4096 hosts against cat of the same
# /proc/quorvane, in rounds that alternate them (the median of each).
#
#   bench/tools-vm.sh [KERNEL [OUTDIR]]      (KERNEL: mips-up, the default, or amd64)
#
# Uses the real port (platform/linux): kernels.sh for the kernel, its
# Makefile for quorvane.ko, vm/run.sh with the tools_bench scenario of
# vm/tools-scenarios.sh; tools/build-static.sh for the static command.
# Environment: QUORVANE_CACHE (as kernels.sh); QUORVANE_BIN, a quorvane
# binary to time instead of the one tools/build-static.sh builds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
port=$repo/platform/linux
kernel=${1:-mips-up}
out=${2:-$repo/build/tools-vm-$kernel}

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

case $ARCH in
mips) tools_arch=mipsel ;;
*) tools_arch=native ;;
esac
if [ -n "${QUORVANE_BIN:-}" ]; then
	bin=$QUORVANE_BIN
	echo "== quorvane: $bin"
else
	echo "== static quorvane ($tools_arch)"
	bin=$("$repo/tools/build-static.sh" "$tools_arch" "$out/tools" | awk '{ print $2 }')
fi
echo "   $(wc -c <"$bin") bytes, stripped"

echo "== quorvane.ko for $REL"
make -s -C "$port" KDIR="$KDIR" ARCH="$ARCH" CROSS_COMPILE="$CROSS_COMPILE" \
	BUILD="$out/module" >"$out/module.log" 2>&1 || { tail -n 30 "$out/module.log"; exit 1; }

echo "== VM"
export "QUORVANE_BIN_$ARCH=$bin"
VM_TIMEOUT=${VM_TIMEOUT:-900} "$port/vm/run.sh" "$env" "$out/module/quorvane.ko" "$out/vm" tools_bench
grep -a '^bench ' "$out/vm/tools_bench.report"
