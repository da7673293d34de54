#include "units.h"

#include <cstring>

namespace qv {
namespace {

// Integer arithmetic only, and 32-bit where the value allows: the
// gateway's CPU has no floating-point unit (the kernel emulates every such
// instruction at great cost) and no 64-bit division.

// A small text built in place, appended to a string at once.
struct Buf {
	char text[48];
	size_t n = 0;
	void add(char c) { text[n++] = c; }
	void add(const char *s)
	{
		while (*s)
			text[n++] = *s++;
	}
};

const char digit_pairs[] = "00010203040506070809101112131415161718192021222324"
			  "25262728293031323334353637383940414243444546474849"
			  "50515253545556575859606162636465666768697071727374"
			  "75767778798081828384858687888990919293949596979899";

// v's n digits written backwards from end, two at a time: the divisions by
// a constant are multiplications.
void put_digits(char *end, uint32_t v, unsigned n)
{
	while (n >= 2) {
		uint32_t r = v % 100;
		v /= 100;
		end -= 2;
		std::memcpy(end, digit_pairs + 2 * r, 2);
		n -= 2;
	}
	if (n)
		*--end = char('0' + v);
}

unsigned decimal_length(uint32_t v)
{
	static const uint32_t tens[] = {10,	 100,	   1000,      10000,	 100000,
					1000000, 10000000, 100000000, 1000000000};
	unsigned n = 1;
	while (n < 10 && v >= tens[n - 1])
		n++;
	return n;
}

void put_uint(Buf &out, uint64_t v) { out.n = size_t(format_uint(out.text + out.n, v) - out.text); }

void put_uint(std::string &out, uint64_t v)
{
	char b[20];
	out.append(b, format_uint(b, v));
}

void put_digit(Buf &out, uint64_t d) { out.add(char('0' + d)); }

// floor(1000 * v / unit): for binary units a shift, for decimal ones
// 32-bit divisions while v fits 32 bits. Rounding from it at any precision
// is exact, where rounding twice would not be.
uint64_t thousandths(uint64_t v, int shift, uint64_t unit)
{
	if (shift) {
		if (v < 4294967 && shift < 32)
			return (uint32_t(v) * 1000u) >> shift;
		if (v < (uint64_t(1) << 54))
			return (v * 1000) >> shift;
		return ((v >> (shift - 10)) * 1000) >> 10;
	}
	if (v <= UINT32_MAX && unit <= UINT32_MAX) {
		uint32_t q = uint32_t(v) / uint32_t(unit), r = uint32_t(v) % uint32_t(unit);
		return uint64_t(q) * 1000 + r / uint32_t(unit / 1000);
	}
	return v / unit * 1000 + v % unit / (unit / 1000);
}

// v in the first of the units (each 1000 or 1024 times the one before)
// where it shows below 1000, with three significant figures: 1.23, 12.3, 123.
void scaled(Buf &out, uint64_t v, bool binary, const char *const units[], int nunits)
{
	if (v < 1000) {
		put_uint(out, v);
		out.add(' ');
		out.add(units[0]);
		return;
	}
	uint64_t unit = 1;
	for (int u = 1; u < nunits; u++) {
		unit *= binary ? 1024 : 1000;
		uint64_t m = thousandths(v, binary ? 10 * u : 0, unit), x;
		if ((x = (m + 5) / 10) < 1000) {
			put_uint(out, x / 100);
			out.add('.');
			put_digit(out, x / 10 % 10);
			put_digit(out, x % 10);
		} else if ((x = (m + 50) / 100) < 1000) {
			put_uint(out, x / 10);
			out.add('.');
			put_digit(out, x % 10);
		} else if ((x = (m + 500) / 1000) < 1000 || u == nunits - 1) {
			put_uint(out, x);
		} else {
			continue;
		}
		out.add(' ');
		out.add(units[u]);
		return;
	}
}

const char *const rate_units[] = {"bit/s",  "kbit/s", "Mbit/s", "Gbit/s",
				 "Tbit/s", "Pbit/s", "Ebit/s"};
const char *const byte_units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

} // namespace

void append_uint(std::string &out, uint64_t v) { put_uint(out, v); }

char *format_uint(char *p, uint64_t v)
{
	if (v > UINT32_MAX) {
		// The nine low digits, zero-padded, after the rest (below 2^35).
		uint64_t high = v / 1000000000;
		p = format_uint(p, high);
		put_digits(p + 9, uint32_t(v - high * 1000000000), 9);
		return p + 9;
	}
	unsigned n = decimal_length(uint32_t(v));
	put_digits(p + n, uint32_t(v), n);
	return p + n;
}

void append_human_rate(std::string &out, uint64_t bytes_per_second)
{
	// Rates are 32-bit in the listing, so eight times one fits 64 bits; a
	// total of many hosts is clamped rather than wrapped.
	uint64_t bits = bytes_per_second > UINT64_MAX / 8 ? UINT64_MAX : bytes_per_second * 8;
	Buf b;
	scaled(b, bits, false, rate_units, 7);
	out.append(b.text, b.n);
}

void append_human_bytes(std::string &out, uint64_t bytes)
{
	Buf b;
	scaled(b, bytes, true, byte_units, 7);
	out.append(b.text, b.n);
}

void append_human_duration(std::string &text, uint64_t s)
{
	// 32-bit arithmetic for the first 136 years.
	uint64_t d, h, m, sec;
	if (s <= UINT32_MAX) {
		uint32_t t = uint32_t(s);
		d = t / 86400, h = t / 3600 % 24, m = t / 60 % 60, sec = t % 60;
	} else {
		d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
	}
	Buf out;
	auto two = [&](uint64_t a, char ua, uint64_t b, char ub) {
		put_uint(out, a);
		out.add(ua);
		out.add(' ');
		put_uint(out, b);
		out.add(ub);
	};
	if (d)
		two(d, 'd', h, 'h');
	else if (h)
		two(h, 'h', m, 'm');
	else if (m)
		two(m, 'm', sec, 's');
	else {
		put_uint(out, sec);
		out.add('s');
	}
	text.append(out.text, out.n);
}

std::string human_rate(uint64_t bytes_per_second)
{
	std::string out;
	append_human_rate(out, bytes_per_second);
	return out;
}

std::string human_bytes(uint64_t bytes)
{
	std::string out;
	append_human_bytes(out, bytes);
	return out;
}

std::string human_duration(uint64_t s)
{
	std::string out;
	append_human_duration(out, s);
	return out;
}

} // namespace qv
