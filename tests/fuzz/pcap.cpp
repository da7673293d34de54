// The capture reader on arbitrary bytes. A classic pcap file must read as
// a plain reading of its layout, worked out here, gives it: the same frames
// (time, lengths, bytes, link type), refused at the same record. For every
// file, pcapng too: a frame's bytes are bytes of the file; a file cut short
// reads as the first frames of the whole one; a refusal's reason holds no
// control character (it reaches a terminal) and the place it names is in
// the file.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pcap.h"

namespace {

struct Reading {
	std::vector<sim::Frame> frames;
	bool refused = false;
	std::string why;
};

Reading read(std::string_view bytes)
{
	Reading r;
	std::istringstream in{std::string(bytes)};
	try {
		sim::CaptureReader reader(in);
		sim::Frame f;
		while (reader.next(f))
			r.frames.push_back(f);
	} catch (const sim::CaptureError &e) {
		r.refused = true;
		r.why = e.what();
	}
	return r;
}

bool same(const sim::Frame &a, const sim::Frame &b)
{
	return a.time_ns == b.time_ns && a.linktype == b.linktype && a.orig_len == b.orig_len &&
	       a.data == b.data;
}

// Classic pcap as its layout says: false when the bytes are not one (or are
// pcapng); else the frames up to the end or the first record it refuses.
bool classic(std::string_view b, Reading &want)
{
	auto u8 = [&](size_t i) { return uint32_t(uint8_t(b[i])); };
	if (b.size() < 4)
		return false;
	uint32_t magic_le = u8(0) | u8(1) << 8 | u8(2) << 16 | u8(3) << 24;
	uint32_t magic_be = u8(3) | u8(2) << 8 | u8(1) << 16 | u8(0) << 24;
	bool big;
	if (magic_le == 0xa1b2c3d4 || magic_le == 0xa1b23c4d)
		big = false;
	else if (magic_be == 0xa1b2c3d4 || magic_be == 0xa1b23c4d)
		big = true;
	else
		return false;
	bool ns = (big ? magic_be : magic_le) == 0xa1b23c4d;
	auto u16 = [&](size_t i) { return big ? u8(i) << 8 | u8(i + 1) : u8(i) | u8(i + 1) << 8; };
	auto u32 = [&](size_t i) {
		return big ? u16(i) << 16 | u16(i + 2) : u16(i) | u16(i + 2) << 16;
	};
	want.refused = true;
	if (b.size() < 24 || u16(4) != 2 || u32(16) > sim::CAPTURE_MAX_SNAPLEN)
		return true;
	uint32_t snaplen = u32(16), linktype = u32(20) & 0x0fffffff;
	uint64_t limit = std::max(snaplen, sim::CAPTURE_MAX_FRAME);
	for (size_t at = 24; at < b.size();) {
		if (b.size() - at < 16)
			return true;
		uint32_t caplen = u32(at + 8);
		if (caplen > limit || b.size() - at - 16 < caplen)
			return true;
		sim::Frame f;
		uint64_t frac = u32(at + 4);
		f.time_ns = uint64_t(u32(at)) * 1000000000 + (ns ? frac : frac * 1000);
		f.linktype = linktype;
		f.orig_len = u32(at + 12);
		f.data.assign(b.begin() + at + 16, b.begin() + at + 16 + caplen);
		want.frames.push_back(f);
		at += 16 + size_t(caplen);
	}
	want.refused = false;
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view bytes(reinterpret_cast<const char *>(data), size);
	Reading got = read(bytes);

	Reading want;
	if (classic(bytes, want)) {
		if (got.refused != want.refused || got.frames.size() != want.frames.size())
			std::abort();
		for (size_t i = 0; i < got.frames.size(); i++)
			if (!same(got.frames[i], want.frames[i]))
				std::abort();
	}

	for (const sim::Frame &f : got.frames)
		if (!f.data.empty() &&
		    std::search(bytes.begin(), bytes.end(), f.data.begin(), f.data.end(),
				[](char a, uint8_t b) { return uint8_t(a) == b; }) == bytes.end())
			std::abort();

	if (got.refused) {
		if (got.why.empty())
			std::abort();
		for (char c : got.why)
			if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
				std::abort();
		if (size_t at = got.why.find(" at byte "); at != std::string::npos &&
		    std::strtoull(got.why.c_str() + at + 9, nullptr, 10) >= size)
			std::abort();
	}

	// A file cut short: the frames it still holds whole, in order, then a
	// refusal or the end.
	for (size_t cut : {size / 3, size / 2, size ? size - 1 : 0}) {
		Reading part = read(bytes.substr(0, cut));
		if (part.frames.size() > got.frames.size())
			std::abort();
		for (size_t i = 0; i < part.frames.size(); i++)
			if (!same(part.frames[i], got.frames[i]))
				std::abort();
	}
	return 0;
}
