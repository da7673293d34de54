#!/usr/bin/env bash
# The quorvane command's time on the target: in the uniprocessor MIPS32r2
# VM (the gateway's kernel configuration, software-emulated), quorvane list
# and quorvane list --json at 2048 and 4096 hosts against cat of the same
# /proc/quorvane, in rounds that alternate them (the median of each).
#
#   bench/tools-vm.sh [KERNEL [OUTDIR]]      (KERNEL: mips-up, the default, or amd64)
#
# Uses the lab (lab/): kernels.sh for the kernel, the port's
# Makefile for quorvane.ko, vm/run.sh with the tools_bench scenario of
# vm/tools-scenarios.sh; tools/build-static.sh for the static command.
# Environment: QUORVANE_CACHE (as kernels.sh); QUORVANE_BIN, a quorvane
# binary to time instead of the one tools/build-static.sh builds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
kernel=${1:-mips-up}
out=${2:-$repo/build/tools-vm-$kernel}

# shellcheck source=vm/target.sh
. "$here/vm/target.sh"
target_setup "$kernel" "$out"
echo "   $(wc -c <"$bin") bytes, stripped"
target_run tools_bench
