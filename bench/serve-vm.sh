#!/usr/bin/env bash
# quorvane serve on the target: in the uniprocessor MIPS32r2 VM (the
# gateway's kernel configuration, software-emulated), the stripped static
# binary's size, serve's resident memory at 256 hosts, and at 4096 hosts one
# /metrics request (busybox wget) and one quorvane metrics run against cat of
# the same /proc/quorvane, in alternating rounds (the median of each).
#
#   bench/serve-vm.sh [KERNEL [OUTDIR]]      (KERNEL: mips-up, the default, or amd64)
#
# The serve_bench scenario of lab/vm/serve-scenarios.sh, run as
# bench/tools-vm.sh runs its own. Environment: as bench/vm/target.sh.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
kernel=${1:-mips-up}
out=${2:-$repo/build/serve-vm-$kernel}

# shellcheck source=vm/target.sh
. "$here/vm/target.sh"
target_setup "$kernel" "$out"
size=$(wc -c <"$bin")
echo "bench binary_bytes $size binary_mib $(awk -v s="$size" 'BEGIN { printf "%.2f", s / 1048576 }') (goal 2.50)"
target_run serve_bench
echo "goals: rss_kib at 256 hosts <= 8192; get/cat at 4096 hosts <= 3"
