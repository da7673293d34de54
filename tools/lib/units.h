// Figures in the units a person reads: rates in bit/s with decimal prefixes
// (as line speeds are quoted), volumes in bytes with binary ones, durations
// in their two largest units.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

// Bytes per second as "0 bit/s", "800 bit/s", "1.23 kbit/s", "12.3 Mbit/s",
// "123 Gbit/s": three significant figures from 1 kbit/s on.
std::string human_rate(uint64_t bytes_per_second);

// "999 B", "1.23 KiB", "12.3 MiB", "123 GiB", "1.00 TiB".
std::string human_bytes(uint64_t bytes);

// "45s", "13m 5s", "2h 13m", "3d 4h".
std::string human_duration(uint64_t seconds);

// The same, appended to out (for tables of thousands of lines).
void append_human_rate(std::string &out, uint64_t bytes_per_second);
void append_human_bytes(std::string &out, uint64_t bytes);
void append_human_duration(std::string &out, uint64_t seconds);
void append_uint(std::string &out, uint64_t v);

// The decimal digits of v written at p, which has room for 20; returns their
// end. 32-bit arithmetic while v fits 32 bits, else at most two 64-bit
// divisions (each a library call on the gateway's CPU).
char *format_uint(char *p, uint64_t v);

} // namespace qv
