#!/usr/bin/env bash
# quorvane serve on the target: in the uniprocessor MIPS32r2 VM (the
# gateway's kernel configuration, software-emulated), the stripped static
# binary's size, serve's resident memory at 256 hosts, and at 4096 hosts one
# /metrics request (busybox wget) and one quorvane metrics run against cat of
# the same /proc/quorvane, in alternating rounds (the median of each).
#
#   bench/serve-vm.sh [KERNEL [OUTDIR]]      (KERNEL: mips-up, the default, or amd64)
#
# The serve_bench scenario of platform/linux/vm/serve-scenarios.sh, run as
# bench/tools-vm.sh runs its own. Environment: QUORVANE_CACHE (as kernels.sh).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
port=$repo/platform/linux
kernel=${1:-mips-up}
out=${2:-$repo/build/serve-vm-$kernel}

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
echo "== static quorvane ($tools_arch)"
bin=$("$repo/tools/build-static.sh" "$tools_arch" "$out/tools" 2>"$out/tools.log" | awk '{ print $2 }')
size=$(wc -c <"$bin")
echo "bench binary_bytes $size binary_mib $(awk -v s="$size" 'BEGIN { printf "%.2f", s / 1048576 }') (goal 2.50)"

echo "== quorvane.ko for $REL"
make -s -C "$port" KDIR="$KDIR" ARCH="$ARCH" CROSS_COMPILE="$CROSS_COMPILE" \
	BUILD="$out/module" >"$out/module.log" 2>&1 || { tail -n 30 "$out/module.log"; exit 1; }

echo "== VM"
export "QUORVANE_BIN_$ARCH=$bin"
VM_TIMEOUT=${VM_TIMEOUT:-900} "$port/vm/run.sh" "$env" "$out/module/quorvane.ko" "$out/vm" serve_bench
grep -a '^bench ' "$out/vm/serve_bench.report"
echo "goals: rss_kib at 256 hosts <= 8192; get/cat at 4096 hosts <= 3"
