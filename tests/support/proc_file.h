// /proc/quorvane as a user process meets it: the listing read back into the
// traffic model's hosts, strictly (each line must print back to itself), and
// the delete command written from a buffer that may not be readable.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>

#include "hosted/files.h"
#include "proc/listing_format.h"
#include "support/traffic_model.h"

namespace qvmodel {

inline const char proc_path[] = "/proc/quorvane";
inline const std::string listing_header = QUORVANE_LISTING_HEADER;

// The bucket of an address: top four bits of (bytes 2..5) - (bytes 0..3) << 2.
inline unsigned bucket_of(const Mac &m)
{
	auto le32 = [&](int i) {
		return uint32_t(m[i]) | uint32_t(m[i + 1]) << 8 | uint32_t(m[i + 2]) << 16 |
		       uint32_t(m[i + 3]) << 24;
	};
	return (le32(2) - (le32(0) << 2)) >> 28;
}

// The whole file in reads of `chunk` bytes; nullopt and why when a call fails.
inline std::optional<std::string> read_proc(size_t chunk, std::string &why)
{
	int fd = hosted::vfs_open(proc_path, hosted::OpenFor::read);
	if (fd < 0) {
		why = "open for reading gave " + std::to_string(fd);
		return std::nullopt;
	}
	hosted::UserBuffer buf(chunk);
	std::string text;
	for (;;) {
		ssize_t n = hosted::vfs_read(fd, buf.ptr(), chunk);
		if (n < 0 || static_cast<size_t>(n) > chunk) {
			why = "read gave " + std::to_string(n);
			hosted::vfs_close(fd);
			return std::nullopt;
		}
		if (n == 0)
			break;
		text.append(buf.ptr(), static_cast<size_t>(n));
	}
	int err = hosted::vfs_close(fd);
	if (err != 0) {
		why = "close gave " + std::to_string(err);
		return std::nullopt;
	}
	return text;
}

// The listing as hosts. Each line is read with the row format and must print
// back to exactly itself; lines come in ascending bucket order, assoc is 1.
inline std::optional<std::map<Mac, Host>> parse_listing(const std::string &text, std::string &why)
{
	if (text.compare(0, listing_header.size(), listing_header) != 0) {
		why = "no header line";
		return std::nullopt;
	}
	std::map<Mac, Host> hosts;
	unsigned last_bucket = 0;
	size_t at = listing_header.size();
	while (at < text.size()) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos) {
			why = "a last line without a line feed";
			return std::nullopt;
		}
		std::string line = text.substr(at, end + 1 - at);
		at = end + 1;

		unsigned m[6];
		char ifname[64] = {};
		int is_ap, assoc;
		unsigned long long online, rx, tx;
		unsigned ageing, rx_rate, tx_rate, max_rx, max_tx;
		int n = std::sscanf(
			line.c_str(),
			"%2X:%2X:%2X:%2X:%2X:%2X  %63s  %d  %d  %llu  %u  %llu  %llu  %u  %u  %u  "
			"%u",
			&m[0], &m[1], &m[2], &m[3], &m[4], &m[5], ifname, &is_ap, &assoc, &online,
			&ageing, &rx, &tx, &rx_rate, &tx_rate, &max_rx, &max_tx);
		char again[256];
		if (n == 17)
			std::snprintf(again, sizeof(again),
				      "%02X:%02X:%02X:%02X:%02X:%02X  %s  %d  %d  %llu  %u  "
				      "%llu  %llu  %u  %u  %u  %u  \n",
				      m[0], m[1], m[2], m[3], m[4], m[5], ifname, is_ap, assoc,
				      online, ageing, rx, tx, rx_rate, tx_rate, max_rx, max_tx);
		if (n != 17 || line != again || assoc != 1) {
			why = "a line not in the row format: " + line;
			return std::nullopt;
		}
		Mac mac;
		for (int i = 0; i < 6; i++)
			mac[i] = static_cast<uint8_t>(m[i]);
		unsigned b = bucket_of(mac);
		if (b < last_bucket) {
			why = "bucket " + std::to_string(b) + " after bucket " +
			      std::to_string(last_bucket);
			return std::nullopt;
		}
		last_bucket = b;
		Host h;
		h.rx = rx;
		h.tx = tx;
		h.ifname = ifname;
		h.is_ap = is_ap;
		h.online = online;
		if (!hosts.emplace(mac, h).second) {
			why = "a host listed twice: " + line;
			return std::nullopt;
		}
	}
	return hosts;
}

// One write of count bytes to the proc file, as a user process makes it:
// from a buffer that holds exactly `bytes` (what lies past them cannot be
// read), or from an address where nothing is mapped. The write's result, or
// the open's error.
inline ssize_t write_proc(const std::string &bytes, size_t count, bool unmapped)
{
	int fd = hosted::vfs_open(proc_path, hosted::OpenFor::write);
	if (fd < 0)
		return fd;
	ssize_t r;
	if (unmapped) {
		hosted::UserBuffer buf = hosted::UserBuffer::unmapped();
		r = hosted::vfs_write(fd, buf.ptr(), count);
	} else {
		hosted::UserBuffer buf(bytes);
		r = hosted::vfs_write(fd, buf.ptr(), count);
	}
	hosted::vfs_close(fd);
	return r;
}

} // namespace qvmodel
