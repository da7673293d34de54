#!/usr/bin/env bash
# Instructions of one quorvane serve reading (read the listing and the name
# files, join them, book the reading in the recent window and the history)
# at HOSTS hosts on this machine, under callgrind: the mean over READINGS
# readings after the first.
#
#   bench/serve-tick.sh [BUILD] [HOSTS] [READINGS]
#
# NAMES=0: no host has a name (an empty leases file; by default every host
# has a lease).
# Prints "serve-tick hosts N instructions_per_reading I per_host P"; with
# TOP=1 also the functions that cost most (callgrind_annotate).
set -euo pipefail

build=${1:-build}
hosts=${2:-8192}
readings=${3:-10}
driver=$build/bench/quorvane-serve-tick
[ -x "$driver" ] || { echo "serve-tick: $driver not built" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "serve-tick: valgrind not installed" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir "$out/data"
valgrind --tool=callgrind --collect-atstart=no --dump-instr=no \
	--callgrind-out-file="$out/cg.out" "$driver" "$hosts" "$readings" "$out/data" "${NAMES:-1}" \
	>"$out/driver.txt" 2>"$out/valgrind.txt" || { cat "$out/valgrind.txt" >&2; exit 1; }
total=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out/cg.out")
[ -n "$total" ] || total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out/cg.out")
[ -n "$total" ] || { echo "serve-tick: no totals in callgrind's output" >&2; exit 1; }
if [ "${TOP:-0}" = 1 ]; then
	callgrind_annotate --inclusive=yes "$out/cg.out" 2>/dev/null | head -70 >&2
	callgrind_annotate "$out/cg.out" 2>/dev/null | head -70 >&2
fi
awk -v x="${NAMES:-1}" -v t="$total" -v n="$hosts" -v r="$readings" 'BEGIN {
	printf "serve-tick hosts %d names %d instructions_per_reading %d per_host %.0f\n", n, x, t / r, t / r / n }'
