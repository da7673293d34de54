// The kernel's string and memory helpers the module calls.
#include <cctype>
#include <cstring>

#include "net.h"

size_t kernel::strlen(const char *s)
{
	hosted::service_call("strlen");
	return std::strlen(s);
}

// At most n characters, ASCII letters without regard to case; stops at the
// first NUL of either string.
int kernel::strnicmp(const char *a, const char *b, size_t n)
{
	hosted::service_call("strnicmp");
	for (; n; n--, a++, b++) {
		int ca = std::tolower(static_cast<unsigned char>(*a));
		int cb = std::tolower(static_cast<unsigned char>(*b));
		if (ca != cb)
			return ca < cb ? -1 : 1;
		if (!ca)
			break;
	}
	return 0;
}

void *kernel::memcpy(void *dst, const void *src, size_t n)
{
	hosted::service_call("memcpy");
	hosted::check_neigh_ha_read(src, n);
	return std::memcpy(dst, src, n);
}

void *kernel::memset(void *dst, int c, size_t n)
{
	hosted::service_call("memset");
	return std::memset(dst, c, n);
}
