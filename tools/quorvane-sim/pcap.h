// Reading packet captures: classic pcap files (either byte order, micro- or
// nanosecond timestamps) and pcapng files, one frame at a time.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// A file that is not a capture this reader can use, or that is damaged:
// the message says what is wrong and where.
struct CaptureError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

constexpr uint32_t LINKTYPE_ETHERNET = 1;

// The largest frame a record may hold when the file does not allow more:
// what capture tools use as their largest snapshot length.
constexpr uint32_t CAPTURE_MAX_FRAME = 262144;
// A snapshot length above this is not a real one, and a pcapng block longer
// than this is damage: no link carries frames of that size.
constexpr uint32_t CAPTURE_MAX_SNAPLEN = 1u << 24;

struct Frame {
	uint64_t time_ns = 0; // since the epoch
	uint32_t linktype = 0;
	uint32_t orig_len = 0;     // the frame's length on the wire
	std::vector<uint8_t> data; // the bytes captured, at most orig_len in a sane file
};

class CaptureReader {
public:
	enum class Format { pcap, pcapng };

	// Reads the file header (pcapng: the first section header).
	explicit CaptureReader(std::istream &in);

	// The next frame; false at the end of the file.
	bool next(Frame &frame);

	Format format() const { return format_; }
	// Classic pcap: the file's link type. pcapng: 0 until an interface is
	// described, then the first interface's.
	uint32_t linktype() const { return linktype_; }
	bool nanoseconds() const { return nanoseconds_; }
	// Records read so far, frames or not (pcapng: blocks).
	uint64_t records() const { return records_; }

private:
	struct Interface {
		uint32_t linktype;
		uint32_t snaplen;
		bool binary_resolution; // units of 2^-exponent seconds, else 10^-exponent
		unsigned exponent;
		int64_t offset_s;
	};

	void read_pcap_header(const uint8_t magic[4]);
	bool next_pcap(Frame &frame);
	void read_section_header(uint32_t total_len);
	bool next_pcapng(Frame &frame);
	void read_interface(const std::vector<uint8_t> &body);
	void packet_frame(const Interface &ifc, uint64_t ts, uint32_t caplen, uint32_t orig_len,
			  const uint8_t *data, Frame &frame);
	uint16_t u16(const uint8_t *p) const;
	uint32_t u32(const uint8_t *p) const;
	[[noreturn]] void fail(const std::string &what) const;

	std::istream &in_;
	Format format_ = Format::pcap;
	bool big_endian_ = false;
	bool nanoseconds_ = false;
	uint32_t linktype_ = 0;
	uint32_t snaplen_ = 0;
	uint64_t records_ = 0;
	uint64_t offset_ = 0;        // of the next byte to read
	uint64_t last_time_ns_ = 0;  // for pcapng blocks that carry no timestamp
	std::vector<Interface> interfaces_;
};

} // namespace sim
