// Builds small capture files in memory, classic pcap and pcapng, in either
// byte order, for the reader's tests and the replay's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

using Bytes = std::vector<uint8_t>;

// Builds capture bytes in memory through a chain of calls, with one writer applying the chosen
// byte order to every integer. The classic builder writes its file header on construction and then
// appends frames. The pcapng builder opens a section on construction, assembles each block's body
// in a scratch writer and passes it to block(), which adds the framing. An interface has to be
// added before the packets that refer to it.
class ByteWriter {
public:
	explicit ByteWriter(bool big_endian) : big_(big_endian) {}
	ByteWriter &u8(uint8_t v)
	{
		b_.push_back(v);
		return *this;
	}
	ByteWriter &u16(uint16_t v)
	{
		return big_ ? u8(v >> 8).u8(v & 0xff) : u8(v & 0xff).u8(v >> 8);
	}
	ByteWriter &u32(uint32_t v)
	{
		return big_ ? u16(v >> 16).u16(v & 0xffff) : u16(v & 0xffff).u16(v >> 16);
	}
	ByteWriter &bytes(const Bytes &d)
	{
		b_.insert(b_.end(), d.begin(), d.end());
		return *this;
	}
	ByteWriter &pad4()
	{
		// Counts from the start of this buffer, so alignment holds only if the buffer itself
		// begins on a four-byte boundary of the file.
		while (b_.size() % 4)
			b_.push_back(0);
		return *this;
	}
	const Bytes &data() const { return b_; }
	size_t size() const { return b_.size(); }

private:
	bool big_;
	Bytes b_;
};

struct PcapOptions {
	bool big_endian = false;
	bool nanoseconds = false;
	uint32_t linktype = 1;
	uint32_t snaplen = 65535;
	uint16_t major = 2;
};

class PcapBuilder {
public:
	explicit PcapBuilder(PcapOptions o = {}) : w_(o.big_endian)
	{
		w_.u32(o.nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4).u16(o.major).u16(4);
		w_.u32(0).u32(0).u32(o.snaplen).u32(o.linktype);
	}
	// frac: microseconds or nanoseconds, as the file's magic says.
	PcapBuilder &frame(uint32_t sec, uint32_t frac, const Bytes &data, uint32_t orig_len = 0,
			   uint32_t caplen = UINT32_MAX)
	{
		w_.u32(sec).u32(frac);
		// UINT32_MAX means the real size; another value is written as given while data stays
		// whole, so header and contents can disagree.
		w_.u32(caplen == UINT32_MAX ? uint32_t(data.size()) : caplen);
		w_.u32(orig_len ? orig_len : uint32_t(data.size()));
		w_.bytes(data);
		return *this;
	}
	Bytes bytes() const { return w_.data(); }
	std::string str() const { return std::string(w_.data().begin(), w_.data().end()); }

private:
	ByteWriter w_;
};

class PcapngBuilder {
public:
	explicit PcapngBuilder(bool big_endian) : big_(big_endian), w_(big_endian) { section(); }

	PcapngBuilder &section()
	{
		ByteWriter b(big_);
		b.u32(0x1a2b3c4d).u16(1).u16(0).u32(0xffffffff).u32(0xffffffff);
		// This type reads the same in both byte orders; the magic in the body reveals the order.
		return block(0x0a0d0d0a, b.data());
	}
	// tsresol: the if_tsresol option's byte, or -1 for none (microseconds).
	PcapngBuilder &interface(uint16_t linktype, int tsresol = -1, uint32_t snaplen = 0)
	{
		ByteWriter b(big_);
		b.u16(linktype).u16(0).u32(snaplen);
		// The one-byte value is padded to four, then a zero code and length end the options: 8 + 8
		// + 4 = 20 bytes.
		if (tsresol >= 0)
			b.u16(9).u16(1).u8(uint8_t(tsresol)).pad4().u16(0).u16(0);
		return block(1, b.data());
	}
	PcapngBuilder &enhanced(uint32_t iface, uint64_t ts, const Bytes &data, uint32_t orig = 0)
	{
		ByteWriter b(big_);
		// The high half of the timestamp goes first in either byte order.
		b.u32(iface).u32(uint32_t(ts >> 32)).u32(uint32_t(ts));
		b.u32(uint32_t(data.size())).u32(orig ? orig : uint32_t(data.size()));
		b.bytes(data).pad4();
		return block(6, b.data());
	}
	PcapngBuilder &simple(const Bytes &data)
	{
		ByteWriter b(big_);
		b.u32(uint32_t(data.size())).bytes(data).pad4();
		return block(3, b.data());
	}
	PcapngBuilder &block(uint32_t type, const Bytes &body)
	{
		// The 12 covers the type and both copies of the length. The body must arrive padded:
		// simple() with 5 bytes gives 4 + 5, padded to 12, so 24.
		uint32_t len = uint32_t(body.size() + 12);
		w_.u32(type).u32(len).bytes(body).u32(len);
		return *this;
	}
	Bytes bytes() const { return w_.data(); }
	std::string str() const { return std::string(w_.data().begin(), w_.data().end()); }

private:
	bool big_;
	ByteWriter w_;
};

} // namespace qvtest
