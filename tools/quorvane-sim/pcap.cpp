// Capture files: the classic pcap layout (a 24-byte file header, then a
// 16-byte header before each frame) and pcapng (self-describing blocks in
// sections, each section with its own byte order and interfaces).
#include "pcap.h"

#include <istream>

namespace sim {
namespace {

// The magic numbers as le32 gives them for a little-endian file. A big-endian file yields the
// bytes reversed: 0xa1b2c3d4 shows up as 0xd4c3b2a1.
constexpr uint32_t PCAP_MAGIC_US = 0xa1b2c3d4;
constexpr uint32_t PCAP_MAGIC_NS = 0xa1b23c4d;
constexpr uint32_t PCAPNG_SECTION = 0x0a0d0d0a;
constexpr uint32_t PCAPNG_BYTE_ORDER = 0x1a2b3c4d;
constexpr uint32_t PCAPNG_INTERFACE = 1;
constexpr uint32_t PCAPNG_OBSOLETE_PACKET = 2;
constexpr uint32_t PCAPNG_SIMPLE_PACKET = 3;
constexpr uint32_t PCAPNG_ENHANCED_PACKET = 6;
constexpr uint16_t PCAPNG_OPT_TSRESOL = 9;
constexpr uint16_t PCAPNG_OPT_TSOFFSET = 14;

uint32_t le32(const uint8_t *p)
{
	return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t swap32(uint32_t v)
{
	return v >> 24 | (v >> 8 & 0xff00) | (v << 8 & 0xff0000) | v << 24;
}

// Rounds up to a multiple of 4, since pcapng pads option values to 32 bits: 5 gives 8, and 8 stays
// 8.
uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

} // namespace

// Reads the first four bytes to choose the format, then the rest of the header, and leaves the
// stream at the first record or block for next(). The stream is held by reference and must outlive
// the reader.
CaptureReader::CaptureReader(std::istream &in) : in_(in)
{
	uint8_t magic[4];
	in_.read(reinterpret_cast<char *>(magic), 4);
	if (in_.gcount() != 4)
		fail("not a packet capture: the file is shorter than a capture's header");
	offset_ = 4;
	if (le32(magic) == PCAPNG_SECTION) {
		format_ = Format::pcapng;
		uint8_t len[4];
		in_.read(reinterpret_cast<char *>(len), 4);
		if (in_.gcount() != 4)
			fail("truncated pcapng section header");
		offset_ += 4;
		// The byte order is known only from the magic that follows.
		read_section_header(le32(len));
		return;
	}
	read_pcap_header(magic);
}

// u16 and u32 follow big_endian_, so they may be used only once a header's magic has set it; a
// later pcapng section can change it.
uint16_t CaptureReader::u16(const uint8_t *p) const
{
	return big_endian_ ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[0] | p[1] << 8);
}

uint32_t CaptureReader::u32(const uint8_t *p) const
{
	uint32_t v = le32(p);
	return big_endian_ ? swap32(v) : v;
}

void CaptureReader::fail(const std::string &what) const { throw CaptureError(what); }

void CaptureReader::read_pcap_header(const uint8_t magic[4])
{
	uint32_t m = le32(magic);
	if (m == PCAP_MAGIC_US || m == PCAP_MAGIC_NS) {
		big_endian_ = false;
	} else if (swap32(m) == PCAP_MAGIC_US || swap32(m) == PCAP_MAGIC_NS) {
		big_endian_ = true;
		// Swapping m back lets the comparison below tell nanosecond files from microsecond ones in
		// either byte order.
		m = swap32(m);
	} else {
		fail("not a packet capture (no pcap or pcapng magic number at the start)");
	}
	nanoseconds_ = m == PCAP_MAGIC_NS;

	uint8_t h[20];
	in_.read(reinterpret_cast<char *>(h), sizeof(h));
	if (in_.gcount() != sizeof(h))
		fail("truncated pcap file header");
	offset_ += sizeof(h);
	uint16_t major = u16(h);
	if (major != 2)
		fail("unsupported pcap version " + std::to_string(major));
	snaplen_ = u32(h + 12);
	if (snaplen_ > CAPTURE_MAX_SNAPLEN)
		fail("absurd snapshot length " + std::to_string(snaplen_) + " in the pcap header");
	// The top bits of the link-type field tell about frame check sequences.
	linktype_ = u32(h + 16) & 0x0fffffff;
}

bool CaptureReader::next(Frame &frame)
{
	return format_ == Format::pcap ? next_pcap(frame) : next_pcapng(frame);
}

bool CaptureReader::next_pcap(Frame &frame)
{
	uint8_t h[16];
	in_.read(reinterpret_cast<char *>(h), sizeof(h));
	auto got = in_.gcount();
	if (got == 0)
		return false;
	std::string where = "record " + std::to_string(records_ + 1) + " at byte " +
			    std::to_string(offset_);
	if (got != sizeof(h))
		fail("truncated record header (" + where + ")");
	offset_ += sizeof(h);
	// Checked before the resize, so that a damaged length cannot demand gigabytes. The larger of
	// the two limits counts: with a snaplen_ of 96, a record of 1500 bytes still passes.
	uint32_t caplen = u32(h + 8);
	uint32_t limit = snaplen_ > CAPTURE_MAX_FRAME ? snaplen_ : CAPTURE_MAX_FRAME;
	if (caplen > limit)
		fail("absurd captured length " + std::to_string(caplen) + " (" + where + ")");
	frame.data.resize(caplen);
	in_.read(reinterpret_cast<char *>(frame.data.data()), caplen);
	if (in_.gcount() != static_cast<std::streamsize>(caplen))
		fail("truncated record: " + std::to_string(caplen) + " bytes announced, " +
		     std::to_string(in_.gcount()) + " present (" + where + ")");
	offset_ += caplen;
	records_++;

	// Seconds 1 and fraction 500000 in a microsecond file give 1000000000 + 500000 * 1000 =
	// 1500000000 ns. The 64-bit frac keeps that product from wrapping.
	uint64_t frac = u32(h + 4);
	frame.time_ns = uint64_t(u32(h)) * 1000000000u + (nanoseconds_ ? frac : frac * 1000);
	frame.linktype = linktype_;
	frame.orig_len = u32(h + 12);
	return true;
}

// Section header body after type and length: byte-order magic, version,
// section length, options. A new section forgets the interfaces before it.
void CaptureReader::read_section_header(uint32_t raw_len)
{
	uint8_t b[16];
	in_.read(reinterpret_cast<char *>(b), sizeof(b));
	if (in_.gcount() != sizeof(b))
		fail("truncated pcapng section header");
	offset_ += sizeof(b);
	uint32_t order = le32(b);
	if (order == PCAPNG_BYTE_ORDER)
		big_endian_ = false;
	else if (swap32(order) == PCAPNG_BYTE_ORDER)
		big_endian_ = true;
	else
		fail("not a packet capture (pcapng section without its byte-order magic)");
	// raw_len was read as little-endian before the order was known, so a big-endian section needs
	// it swapped here.
	uint32_t len = big_endian_ ? swap32(raw_len) : raw_len;
	// The smallest section has 8 bytes of type and length, the 16 read above and a 4-byte trailing
	// length, 28 in all. The bound also keeps rest at 4 bytes or more, so the trailer can be read
	// from its end.
	if (len < 28 || len % 4 || len > CAPTURE_MAX_SNAPLEN)
		fail("bad pcapng section header length " + std::to_string(len));
	if (u16(b + 4) != 1)
		fail("unsupported pcapng version " + std::to_string(u16(b + 4)));
	// Options and the trailing length: nothing in them matters here.
	std::vector<uint8_t> rest(len - 24);
	in_.read(reinterpret_cast<char *>(rest.data()), rest.size());
	if (in_.gcount() != static_cast<std::streamsize>(rest.size()))
		fail("truncated pcapng section header");
	offset_ += rest.size();
	if (u32(rest.data() + rest.size() - 4) != len)
		fail("damaged pcapng section header (its two lengths differ)");
	interfaces_.clear();
	records_++;
}

void CaptureReader::read_interface(const std::vector<uint8_t> &body)
{
	if (body.size() < 8)
		fail("damaged pcapng interface block");
	Interface ifc{u16(body.data()), u32(body.data() + 4), false, 6, 0};
	for (size_t p = 8; p + 4 <= body.size();) {
		uint16_t code = u16(&body[p]);
		uint16_t len = u16(&body[p + 2]);
		p += 4;
		if (code == 0)
			break;
		// Compares the unpadded length. The padded step below may carry p past the end, which
		// simply ends the loop, as does a list without the closing code 0.
		if (p + len > body.size())
			fail("damaged pcapng interface block (an option runs past it)");
		if (code == PCAPNG_OPT_TSRESOL && len == 1) {
			// The top bit selects the base: 0x09 means units of 10^-9 s, 0x8a units of 2^-10 s.
			ifc.binary_resolution = body[p] & 0x80;
			ifc.exponent = body[p] & 0x7f;
		} else if (code == PCAPNG_OPT_TSOFFSET && len == 8) {
			uint64_t lo = u32(&body[p]), hi = u32(&body[p + 4]);
			ifc.offset_s =
			    static_cast<int64_t>(big_endian_ ? lo << 32 | hi : hi << 32 | lo);
			if (ifc.offset_s > INT32_MAX || ifc.offset_s < INT32_MIN)
				fail("absurd pcapng timestamp offset");
		}
		p += pad4(len);
	}
	// These bounds keep packet_frame inside 128 bits: its unit of at most 10^19 fits easily, and
	// 2^64 ticks times 10^9 stay below 2^94.
	if (ifc.binary_resolution ? ifc.exponent > 63 : ifc.exponent > 19)
		fail("unsupported pcapng timestamp resolution");
	if (interfaces_.empty())
		linktype_ = ifc.linktype;
	interfaces_.push_back(ifc);
}

void CaptureReader::packet_frame(const Interface &ifc, uint64_t ts, uint32_t caplen,
				 uint32_t orig_len, const uint8_t *data, Frame &frame)
{
	// Timestamps are in units of the interface's resolution.
	unsigned __int128 ns, ticks = ts;
	if (ifc.binary_resolution) {
		ns = (ticks * 1000000000u) >> ifc.exponent;
	} else {
		unsigned __int128 unit = 1;
		for (unsigned i = 0; i < ifc.exponent; i++)
			unit *= 10;
		// Units of a nanosecond or coarser multiply exactly: at exponent 6 a tick is 1000 ns.
		// Finer ones divide and drop the remainder: at exponent 12, 1999 ticks give 1 ns.
		ns = unit <= 1000000000u ? ticks * (1000000000u / unit)
		                         : ticks / (unit / 1000000000u);
	}
	// A negative offset becomes a huge unsigned value, and the addition wraps around, which
	// amounts to subtracting it.
	ns += static_cast<unsigned __int128>(ifc.offset_s) * 1000000000u;
	frame.time_ns = static_cast<uint64_t>(ns);
	frame.linktype = ifc.linktype;
	frame.orig_len = orig_len;
	frame.data.assign(data, data + caplen);
	last_time_ns_ = frame.time_ns;
}

// Reads blocks until one carries a frame. Section and interface blocks change the reader's state
// on the way, and other kinds are skipped; the end of the file counts as normal only between two
// blocks.
bool CaptureReader::next_pcapng(Frame &frame)
{
	for (;;) {
		uint8_t h[8];
		in_.read(reinterpret_cast<char *>(h), sizeof(h));
		auto got = in_.gcount();
		if (got == 0)
			return false;
		std::string where = "block " + std::to_string(records_ + 1) + " at byte " +
				    std::to_string(offset_);
		if (got != sizeof(h))
			fail("truncated pcapng block header (" + where + ")");
		offset_ += sizeof(h);
		// Tested with le32 because the section type reads the same in both byte orders, while the
		// new section's order may differ from big_endian_. Its length is handed on raw for the
		// same reason.
		if (le32(h) == PCAPNG_SECTION) {
			read_section_header(le32(h + 4));
			continue;
		}
		uint32_t type = u32(h), len = u32(h + 4);
		// A block with an empty body takes 12 bytes, so body below holds at least the trailing
		// length.
		if (len < 12 || len % 4 || len > CAPTURE_MAX_SNAPLEN)
			fail("bad pcapng block length " + std::to_string(len) + " (" + where + ")");
		std::vector<uint8_t> body(len - 8);
		in_.read(reinterpret_cast<char *>(body.data()), body.size());
		if (in_.gcount() != static_cast<std::streamsize>(body.size()))
			fail("truncated pcapng block (" + where + ")");
		offset_ += body.size();
		if (u32(body.data() + body.size() - 4) != len)
			fail("damaged pcapng block: its two lengths differ (" + where + ")");
		body.resize(body.size() - 4);
		records_++;

		const uint8_t *b = body.data();
		switch (type) {
		case PCAPNG_INTERFACE:
			read_interface(body);
			break;
		case PCAPNG_ENHANCED_PACKET:
		case PCAPNG_OBSOLETE_PACKET: {
			if (body.size() < 20)
				fail("damaged pcapng packet block (" + where + ")");
			// The obsolete block has a 16-bit interface number where the enhanced one has 32 bits;
			// the other offsets used here are the same.
			uint32_t id = type == PCAPNG_ENHANCED_PACKET ? u32(b) : u16(b);
			uint32_t caplen = u32(b + 12);
			if (id >= interfaces_.size())
				fail("pcapng packet of an undescribed interface (" + where + ")");
			if (caplen > body.size() - 20)
				fail("damaged pcapng packet block: captured length " +
				     std::to_string(caplen) + " runs past it (" + where + ")");
			uint64_t ts = uint64_t(u32(b + 4)) << 32 | u32(b + 8);
			packet_frame(interfaces_[id], ts, caplen, u32(b + 16), b + 20, frame);
			return true;
		}
		case PCAPNG_SIMPLE_PACKET: {
			if (body.size() < 4 || interfaces_.empty())
				fail("damaged pcapng simple packet block (" + where + ")");
			// No timestamp: the frame keeps the time of the one before.
			uint32_t orig = u32(b);
			// This block states no captured length, and the body may end in padding. The original
			// length trims that: a 61-byte frame fills 64 bytes, and caplen becomes 61. The
			// interface's snapshot length, unless 0, then caps it.
			uint32_t caplen = static_cast<uint32_t>(body.size() - 4);
			if (orig < caplen)
				caplen = orig;
			if (interfaces_[0].snaplen && interfaces_[0].snaplen < caplen)
				caplen = interfaces_[0].snaplen;
			// packet_frame overwrites last_time_ns_ with a time computed from timestamp 0, so the
			// earlier value is saved and put back.
			uint64_t keep = last_time_ns_;
			packet_frame(interfaces_[0], 0, caplen, orig, b + 4, frame);
			frame.time_ns = last_time_ns_ = keep;
			return true;
		}
		default:
			break; // statistics, name resolution, custom blocks
		}
	}
}

} // namespace sim
