// The kernel's kstrtouint: an optional '+', the base's prefix when the base
// is 0 (0x with a hexadecimal digit after it for 16, a leading 0 for 8),
// digits, at most one newline, nothing else; a value past 32 bits is a range
// error even when the digits go on.
#include "hosted.h"

namespace {

int digit_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'Z')
		return c - 'A' + 10;
	return 99;
}

bool is_xdigit(char c) { return digit_value(c) < 16; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

int kernel::kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	hosted::service_call("kstrtouint");
	if (s[0] == '+')
		s++;
	if (base == 0) {
		if (s[0] == '0')
			base = lower(s[1]) == 'x' && is_xdigit(s[2]) ? 16 : 8;
		else
			base = 10;
	}
	if (base == 16 && s[0] == '0' && lower(s[1]) == 'x')
		s += 2;
	unsigned long long v = 0;
	bool overflow = false;
	int n = 0;
	for (; digit_value(s[n]) < static_cast<int>(base); n++) {
		unsigned d = static_cast<unsigned>(digit_value(s[n]));
		if (v > (~0ull - d) / base)
			overflow = true;
		v = v * base + d;
	}
	if (overflow)
		return -ERANGE;
	if (n == 0)
		return -EINVAL;
	s += n;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	if (v != static_cast<unsigned int>(v))
		return -ERANGE;
	*res = static_cast<unsigned int>(v);
	return 0;
}
