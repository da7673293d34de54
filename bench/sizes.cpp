// The record's and the table's size on this machine, the kmalloc size class
// each falls in, and what a table of N hosts takes.
#include <cstdio>
#include <initializer_list>

#include "core/quorvane.h"
#include "slab.h"

// Rounds the sizes of a record, the chain heads and the index up to their slab classes, then
// builds the totals from the rounded sizes, since kmalloc hands out whole objects.
int main()
{
	size_t entry = sizeof(quorvane_entry);
	size_t heads = QUORVANE_HASH_SIZE * sizeof(quorvane_entry *);
	// With 8 as the smallest object the 96 and 192 classes exist, so a 72-byte record would step
	// past 64 and land in 96, not 128.
	size_t entry_slab = bench::kmalloc_class(entry, 8);
	size_t heads_slab = bench::kmalloc_class(heads, 8);

	std::printf("target: %zu-bit %s-endian (this machine)\n", 8 * sizeof(void *),
		    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "little" : "big");
	std::printf("quorvane_entry: %zu bytes, align %zu -> kmalloc-%zu (%zu bytes unused)\n", entry,
		    alignof(quorvane_entry), entry_slab, entry_slab - entry);
	size_t index = 2 * QUORVANE_MAX_HOSTS_DEFAULT * sizeof(quorvane_entry *);
	size_t index_slab = bench::kmalloc_class(index, 8);
	std::printf("chain heads: %zu bytes -> kmalloc-%zu\n", heads, heads_slab);
	std::printf("index at the default cap (%u chains): %zu bytes -> kmalloc-%zu\n",
		    2 * QUORVANE_MAX_HOSTS_DEFAULT, index, index_slab);
	// Heads and index are fixed costs, the index at its default-cap size in each row, so 16 hosts
	// take exactly 15 record objects more than 1.
	for (size_t n : {1, 16, 64, 256, 1024, 4096, 8192})
		std::printf("table of %4zu hosts: %8zu bytes in slab objects\n", n,
			    heads_slab + index_slab + n * entry_slab);
	// Records alone, without heads or index.
	std::printf("records at the default cap (%u hosts): %zu bytes (%.2f MiB)\n",
		    QUORVANE_MAX_HOSTS_DEFAULT, QUORVANE_MAX_HOSTS_DEFAULT * entry_slab,
		    double(QUORVANE_MAX_HOSTS_DEFAULT * entry_slab) / (1 << 20));
	return 0;
}
