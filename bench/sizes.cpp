// The record's and the table's size on this machine, the kmalloc size class
// each falls in, and what a table of N hosts takes.
#include <cstdio>
#include <initializer_list>

#include "core/quorvane.h"
#include "slab.h"

int main()
{
	size_t entry = sizeof(quorvane_entry);
	size_t heads = QUORVANE_HASH_SIZE * sizeof(quorvane_entry *);
	size_t entry_slab = bench::kmalloc_class(entry, 8);
	size_t heads_slab = bench::kmalloc_class(heads, 8);

	std::printf("target: %zu-bit %s-endian (this machine)\n", 8 * sizeof(void *),
		    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "little" : "big");
	std::printf("quorvane_entry: %zu bytes, align %zu -> kmalloc-%zu (%zu bytes unused)\n", entry,
		    alignof(quorvane_entry), entry_slab, entry_slab - entry);
	std::printf("chain heads: %zu bytes -> kmalloc-%zu\n", heads, heads_slab);
	for (size_t n : {1, 16, 64, 256, 1024, 4096})
		std::printf("table of %4zu hosts: %8zu bytes in slab objects\n", n,
			    heads_slab + n * entry_slab);
	return 0;
}
