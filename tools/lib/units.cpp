#include "units.h"

#include <cstdio>

namespace qv {
namespace {

// v in the first of the units (each `step` times the one before) where it
// is below 999.5, with three significant figures.
std::string scaled(uint64_t v, double step, const char *const units[], int nunits)
{
	char buf[32];
	if (v < 1000) {
		std::snprintf(buf, sizeof buf, "%u %s", unsigned(v), units[0]);
		return buf;
	}
	double x = double(v);
	int u = 0;
	while (u + 1 < nunits && x >= 999.5) {
		x /= step;
		u++;
	}
	const char *fmt = x < 9.995 ? "%.2f %s" : x < 99.95 ? "%.1f %s" : "%.0f %s";
	std::snprintf(buf, sizeof buf, fmt, x, units[u]);
	return buf;
}

} // namespace

std::string human_rate(uint64_t bytes_per_second)
{
	static const char *const units[] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s", "Tbit/s",
					    "Pbit/s", "Ebit/s"};
	// Rates are 32-bit in the listing, so eight times one fits 64 bits; a
	// total of many hosts is clamped rather than wrapped.
	uint64_t bits = bytes_per_second > UINT64_MAX / 8 ? UINT64_MAX : bytes_per_second * 8;
	return scaled(bits, 1000, units, 7);
}

std::string human_bytes(uint64_t bytes)
{
	static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
	return scaled(bytes, 1024, units, 7);
}

std::string human_duration(uint64_t s)
{
	char buf[48];
	unsigned long long d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
	if (d)
		std::snprintf(buf, sizeof buf, "%llud %lluh", d, h);
	else if (h)
		std::snprintf(buf, sizeof buf, "%lluh %llum", h, m);
	else if (m)
		std::snprintf(buf, sizeof buf, "%llum %llus", m, sec);
	else
		std::snprintf(buf, sizeof buf, "%llus", sec);
	return buf;
}

} // namespace qv
