// The kernel's kmalloc size classes: powers of two from the smallest object
// up, plus 96 and 192 when the smallest object is small enough to have them.
#pragma once

#include <cstddef>

namespace bench {

// The class a kmalloc of size bytes is served from, when the smallest kmalloc
// object is min_size bytes (8 on x86-64; on MIPS it follows the minimum DMA
// alignment of the kernel's configuration).
inline size_t kmalloc_class(size_t size, size_t min_size)
{
	size_t c = min_size;
	while (c < size) {
		if (c == 64 && size <= 96 && min_size <= 32)
			return 96;
		if (c == 128 && size <= 192 && min_size <= 64)
			return 192;
		c *= 2;
	}
	return c;
}

} // namespace bench
