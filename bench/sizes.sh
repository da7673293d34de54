#!/usr/bin/env bash
# The record's and the table's size, and their kmalloc size classes, on this
# machine (x86-64) and on the 32-bit MIPS target (read from the cross
# compiler's object file).
#
#   bench/sizes.sh [build-dir]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}

echo "== x86-64"
"$build/bench/quorvane-sizes"

echo
echo "== MIPS32r2 little-endian (o32)"
obj=$build/bench/sizes_mips.o
if [[ ! -f $obj ]]; then
	echo "not built: install mipsel-linux-gnu-g++ and build again"
	exit 0
fi
nm=$(command -v mipsel-linux-gnu-nm || command -v nm)
size_of() {
	local hex
	hex=$("$nm" -S "$obj" | awk -v s="quorvane_size_$1" '$4 == s { print $2 }')
	echo $((16#$hex))
}

entry=$(size_of entry)
heads=$(size_of table_heads)
index=$(size_of index_default)
align=$(size_of align_entry)
# kmalloc classes for a smallest object of $2 bytes: powers of two, with 96
# and 192 only when the smallest object is at most 32 and 64 bytes.
class() {
	awk -v n="$1" -v min="$2" 'BEGIN {
		c = min
		while (c < n) {
			if (c == 64 && n <= 96 && min <= 32) { c = 96; break }
			if (c == 128 && n <= 192 && min <= 64) { c = 192; break }
			c *= 2
		}
		print c
	}'
}
echo "quorvane_entry: $entry bytes, align $align"
echo "chain heads: $heads bytes"
echo "index at the default cap (16384 chains): $index bytes"
# The smallest kmalloc object follows the kernel's minimum DMA alignment: a
# 32-byte cache line keeps kmalloc-96 and kmalloc-192; a kernel configured
# for non-coherent DMA with a 128-byte minimum has neither.
for min in 32 128; do
	e=$(class "$entry" $min)
	h=$(class "$heads" $min)
	x=$(class "$index" $min)
	echo "with a smallest kmalloc object of $min bytes: record -> kmalloc-$e, heads -> kmalloc-$h, index -> kmalloc-$x"
	for n in 1 16 64 256 1024 4096 8192; do
		printf "  table of %4d hosts: %8d bytes in slab objects\n" "$n" $((h + x + n * e))
	done
	awk -v b=$((8192 * e)) 'BEGIN { printf "  records at the default cap (8192 hosts): %d bytes (%.2f MiB)\n", b, b / 1048576 }'
done
