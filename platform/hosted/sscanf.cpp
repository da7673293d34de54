// The kernel's sscanf, with its own conversion rules rather than the C
// library's: integer fields take no sign unless signed, a field width cuts
// the converted run of digits back rather than stopping the scan early, and
// the character classes are the kernel's.
//
// Three corners that ordinary input never meets, kept as the kernel on the
// target has them:
// - 0xA0 (the no-break space of the kernel's Latin-1 character table) is white
//   space, so it is skipped before a field as a blank is;
// - a hexadecimal field may begin with 0x or 0X: the prefix is skipped before
//   the digits but still counts against the field width, so in a field of
//   width 2 "0x" alone reads as 0 with the scan going on right after the x,
//   and "0x5" is cut back to "0x", reads as 0, and the scan goes on at the 5;
// - the whole run of digits is converted first, into the target's 32-bit
//   unsigned long (only the ll qualifier converts into 64 bits), and only then
//   cut back to the field width by one division by the base per extra digit;
//   a run of more than eight hexadecimal digits has lost its leading digits to
//   the 32 bits before the cut, so "123456789" in a field of width 2 reads as
//   0x02, not 0x12.
#include <climits>
#include <cstdarg>
#include <cstddef>

#include "hosted.h"

namespace {

bool is_space(char ch)
{
	unsigned char c = static_cast<unsigned char>(ch);
	return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xa0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_xdigit(char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

unsigned digit_value(char c)
{
	if (is_digit(c))
		return static_cast<unsigned>(c - '0');
	if (c >= 'a' && c <= 'z')
		return static_cast<unsigned>(c - 'a' + 10);
	if (c >= 'A' && c <= 'Z')
		return static_cast<unsigned>(c - 'A' + 10);
	return UINT_MAX;
}

const char *skip_spaces(const char *s)
{
	while (is_space(*s))
		s++;
	return s;
}

// Base 0 is decided by the prefix (0x: 16, 0: 8, else 10); a 0x prefix of a
// hexadecimal number is skipped.
const char *fixup_radix(const char *s, unsigned *base)
{
	if (*base == 0) {
		if (s[0] == '0')
			*base = lower(s[1]) == 'x' && is_xdigit(s[2]) ? 16 : 8;
		else
			*base = 10;
	}
	if (*base == 16 && s[0] == '0' && lower(s[1]) == 'x')
		s += 2;
	return s;
}

// The whole run of digits, modulo 2^64.
u64 to_u64(const char *s, const char **end, unsigned base)
{
	u64 v = 0;

	s = fixup_radix(s, &base);
	for (; digit_value(*s) < base; s++)
		v = v * base + digit_value(*s);
	*end = s;
	return v;
}

// The target's unsigned long and long: 32 bits.
u32 to_ulong(const char *s, const char **end, unsigned base)
{
	return static_cast<u32>(to_u64(s, end, base));
}

s32 to_long(const char *s, const char **end, unsigned base)
{
	if (*s == '-')
		return static_cast<s32>(0u - to_ulong(s + 1, end, base));
	return static_cast<s32>(to_ulong(s, end, base));
}

s64 to_s64(const char *s, const char **end, unsigned base)
{
	if (*s == '-')
		return static_cast<s64>(0ull - to_u64(s + 1, end, base));
	return static_cast<s64>(to_u64(s, end, base));
}

int skip_atoi(const char **s)
{
	int i = 0;
	while (is_digit(**s))
		i = i * 10 + *((*s)++) - '0';
	return i;
}

bool starts_number(char digit, unsigned base)
{
	switch (base) {
	case 16: return is_xdigit(digit);
	case 8: return is_digit(digit) && digit <= '7';
	default: return is_digit(digit);
	}
}

void store(va_list *args, int qualifier, bool is_sign, s64 sv, u64 uv)
{
	switch (qualifier) {
	case 'H':
		if (is_sign)
			*va_arg(*args, signed char *) = static_cast<signed char>(sv);
		else
			*va_arg(*args, unsigned char *) = static_cast<unsigned char>(uv);
		break;
	case 'h':
		if (is_sign)
			*va_arg(*args, short *) = static_cast<short>(sv);
		else
			*va_arg(*args, unsigned short *) = static_cast<unsigned short>(uv);
		break;
	case 'l':
		if (is_sign)
			*va_arg(*args, long *) = static_cast<long>(sv);
		else
			*va_arg(*args, unsigned long *) = static_cast<unsigned long>(uv);
		break;
	case 'L':
		if (is_sign)
			*va_arg(*args, long long *) = sv;
		else
			*va_arg(*args, unsigned long long *) = uv;
		break;
	case 'z':
	case 'Z':
		*va_arg(*args, size_t *) = static_cast<size_t>(uv);
		break;
	default:
		if (is_sign)
			*va_arg(*args, int *) = static_cast<int>(sv);
		else
			*va_arg(*args, unsigned int *) = static_cast<unsigned int>(uv);
		break;
	}
}

int kernel_vsscanf(const char *buf, const char *fmt, va_list *args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		// White space in the format matches any amount, none included.
		if (is_space(*fmt)) {
			fmt = skip_spaces(fmt + 1);
			str = skip_spaces(str);
		}
		// Anything else that is not a conversion must match exactly.
		if (*fmt != '%' && *fmt) {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		if (!*fmt)
			break;
		++fmt;

		// A suppressed conversion skips up to the next white space in both.
		if (*fmt == '*') {
			if (!*str)
				break;
			while (!is_space(*fmt) && *fmt != '%' && *fmt)
				fmt++;
			while (!is_space(*str) && *str)
				str++;
			continue;
		}

		int field_width = -1;
		if (is_digit(*fmt)) {
			field_width = skip_atoi(&fmt);
			if (field_width <= 0)
				break;
		}

		int qualifier = -1;
		if (*fmt == 'h' || lower(*fmt) == 'l' || lower(*fmt) == 'z') {
			qualifier = *fmt++;
			if (qualifier == *fmt) {
				if (qualifier == 'h') {
					qualifier = 'H';
					fmt++;
				} else if (qualifier == 'l') {
					qualifier = 'L';
					fmt++;
				}
			}
		}

		if (!*fmt)
			break;
		if (*fmt == 'n') {
			*va_arg(*args, int *) = static_cast<int>(str - buf);
			++fmt;
			continue;
		}
		if (!*str)
			break;

		unsigned base = 10;
		bool is_sign = false;
		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(*args, char *);
			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(*args, char *);
			if (field_width == -1)
				field_width = SHRT_MAX;
			str = skip_spaces(str);
			while (*str && !is_space(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			[[fallthrough]];
		case 'd':
			is_sign = true;
			[[fallthrough]];
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		// An integer: white space before it is skipped; it must begin with a
		// digit of its base, after a minus sign only when it is signed.
		str = skip_spaces(str);
		char digit = *str;
		if (is_sign && digit == '-')
			digit = str[1];
		if (!digit || !starts_number(digit, base))
			break;

		const char *next;
		s64 sv = 0;
		u64 uv = 0;
		if (is_sign)
			sv = qualifier != 'L' ? to_long(str, &next, base) : to_s64(str, &next, base);
		else
			uv = qualifier != 'L' ? to_ulong(str, &next, base) : to_u64(str, &next, base);

		if (field_width > 0 && next - str > field_width) {
			if (base == 0)
				fixup_radix(str, &base);
			while (next - str > field_width) {
				if (is_sign)
					sv /= static_cast<s64>(base);
				else
					uv /= base;
				--next;
			}
		}
		store(args, qualifier, is_sign, sv, uv);
		num++;
		str = next;
	}
	return num;
}

} // namespace

int kernel::sscanf(const char *buf, const char *fmt, ...)
{
	hosted::service_call("sscanf");
	va_list args;
	va_start(args, fmt);
	int n = kernel_vsscanf(buf, fmt, &args);
	va_end(args);
	return n;
}
