// The capture reader: both classic byte orders and timestamp precisions,
// pcapng sections and blocks, and every kind of damage it must refuse.
#include <gtest/gtest.h>

#include <sstream>

#include "capture_builder.h"
#include "pcap.h"

using namespace qvtest;
using sim::CaptureError;
using sim::CaptureReader;
using sim::Frame;

namespace {

// Captures are built in memory with PcapBuilder and PcapngBuilder, read back through
// CaptureReader, and compared with the frames that went in. Most tests go through read_all, which
// drains a reader, or through refusal, which turns the CaptureError of a damaged file into its
// message so that a table can look for a part of it. The suites with parameters repeat their
// checks for each byte order, and the classic one also for each time precision. The last test puts
// random bytes after valid frames and checks where reading stops.
std::vector<Frame> read_all(const std::string &bytes, CaptureReader::Format *format = nullptr)
{
	std::istringstream in(bytes);
	CaptureReader r(in);
	if (format)
		*format = r.format();
	std::vector<Frame> out;
	Frame f;
	while (r.next(f))
		out.push_back(f);
	return out;
}

// The message of the CaptureError that reading the whole file throws.
std::string refusal(const std::string &bytes)
{
	try {
		read_all(bytes);
	} catch (const CaptureError &e) {
		return e.what();
	}
	// No expected message is part of this text, so a damaged file that is read without an error
	// fails the search and shows as accepted.
	return "(accepted)";
}

// Its 15 bytes are counted on below: a classic file with this one frame is 24 (file header) + 16
// (record header) + 15 = 55 bytes long.
const Bytes frame_a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00, 0x45};
// Three bytes, not a multiple of 4, so a pcapng block has to pad it.
const Bytes frame_b = {0xff, 0xfe, 0xfd};

struct Classic {
	bool big_endian;
	bool nanoseconds;
};

class ClassicPcap : public ::testing::TestWithParam<Classic> {};

TEST_P(ClassicPcap, FramesTimesAndLengths)
{
	Classic c = GetParam();
	// The same field counts microseconds or nanoseconds: 123456 must come out as 123456000 ns,
	// 123456789 unchanged.
	uint32_t frac1 = c.nanoseconds ? 123456789 : 123456;
	uint64_t ns1 = c.nanoseconds ? 123456789 : 123456000;
	// The first frame claims 1514 bytes but holds 15, which keeps the captured and the original
	// length apart; the second gives no original length and must report its own 3.
	std::string file = PcapBuilder({c.big_endian, c.nanoseconds, 1, 262144})
				   .frame(1600000000, frac1, frame_a, 1514)
				   .frame(1600000002, 0, frame_b)
				   .str();

	std::istringstream in(file);
	CaptureReader r(in);
	EXPECT_EQ(r.format(), CaptureReader::Format::pcap);
	EXPECT_EQ(r.linktype(), sim::LINKTYPE_ETHERNET);
	EXPECT_EQ(r.nanoseconds(), c.nanoseconds);

	Frame f;
	ASSERT_TRUE(r.next(f));
	EXPECT_EQ(f.time_ns, 1600000000ull * 1000000000 + ns1);
	EXPECT_EQ(f.data, frame_a);
	EXPECT_EQ(f.orig_len, 1514u);
	EXPECT_EQ(f.linktype, 1u);
	ASSERT_TRUE(r.next(f));
	EXPECT_EQ(f.time_ns, 1600000002ull * 1000000000);
	EXPECT_EQ(f.data, frame_b);
	EXPECT_EQ(f.orig_len, 3u);
	// The end of the file right after a record is a normal end: next returns false, does not
	// throw, and the count stays at 2.
	EXPECT_FALSE(r.next(f));
	EXPECT_EQ(r.records(), 2u);
}

// The magic number of a classic file tells both the byte order and the time unit, so all four
// pairs are run.
INSTANTIATE_TEST_SUITE_P(ByteOrderAndPrecision, ClassicPcap,
			 ::testing::Values(Classic{false, false}, Classic{true, false},
					   Classic{false, true}, Classic{true, true}));

TEST(Pcap, HeaderOnlyIsAnEmptyCapture)
{
	EXPECT_TRUE(read_all(PcapBuilder().str()).empty());
}

TEST(Pcap, LinkTypeIsReportedNotJudged)
{
	std::istringstream in(PcapBuilder({false, false, 113, 65535}).str());
	// The link type is known once the reader is constructed, before any frame is read.
	EXPECT_EQ(CaptureReader(in).linktype(), 113u);
	// The high bits carry frame-check-sequence information, not the type.
	std::istringstream fcs(PcapBuilder({true, false, 0x10000001, 65535}).str());
	EXPECT_EQ(CaptureReader(fcs).linktype(), 1u);
}

TEST(Pcap, RefusesDamage)
{
	// The cuts in the table are offsets into these 55 bytes: 20 falls inside the file header, 24 +
	// 9 inside the record header, and one byte less than the whole leaves 14 of the frame's 15.
	std::string good = PcapBuilder().frame(1, 2, frame_a).str();
	std::string bad_version = PcapBuilder({false, false, 1, 65535, 3}).str();
	std::string huge_snaplen = PcapBuilder({false, false, 1, 0x7fffffff}).str();
	// The last argument overrides the captured length, while only 3 bytes follow. The message must
	// name the length, so it has to be judged before the data is asked for.
	std::string huge_caplen = PcapBuilder().frame(1, 2, frame_b, 3, 0x40000000).str();
	// A caplen above the default limit is fine when the file's snaplen allows it.
	Bytes big(300000, 0xab);
	EXPECT_EQ(read_all(PcapBuilder({false, false, 1, 300000}).frame(1, 0, big).str()).size(),
		  1u);

	struct Case {
		const char *what;
		std::string bytes;
		const char *message;
	} cases[] = {
	    {"empty file", "", "shorter than a capture's header"},
	    {"text", "hello, this is not a capture at all\n", "not a packet capture"},
	    {"magic alone", good.substr(0, 4), "truncated pcap file header"},
	    {"cut file header", good.substr(0, 20), "truncated pcap file header"},
	    {"cut record header", good.substr(0, 24 + 9),
	     "truncated record header (record 1 at byte 24)"},
	    {"cut frame", good.substr(0, good.size() - 1),
	     "truncated record: 15 bytes announced, 14 present"},
	    {"frame of the second record cut", good + good.substr(24, 20), "record 2 at byte 55"},
	    {"version 3", bad_version, "unsupported pcap version 3"},
	    {"absurd snaplen", huge_snaplen, "absurd snapshot length 2147483647"},
	    {"absurd caplen", huge_caplen, "absurd captured length 1073741824"},
	};
	for (const auto &c : cases)
		EXPECT_NE(refusal(c.bytes).find(c.message), std::string::npos)
			<< c.what << ": " << refusal(c.bytes);
}

class Pcapng : public ::testing::TestWithParam<bool> {};

TEST_P(Pcapng, SectionsInterfacesAndResolutions)
{
	bool big = GetParam();
	Bytes padded(61, 0x5a); // not a multiple of 4: the block pads it
	// A packet names its interface by its index within the section, here 0, 1 and 2 in the order
	// added, and each has its own clock tick.
	std::string file = PcapngBuilder(big)
	                       .interface(1)            // microseconds
	                       .interface(1, 9)         // nanoseconds
	                       .interface(1, 0x80 | 10) // 1/1024 s
	                       .block(4, Bytes(8, 0))   // a name-resolution block: skipped
	                       .enhanced(0, 1600000000123456ull, frame_a, 1514)
	                       .enhanced(1, 1600000001000000007ull, padded)
	                       .enhanced(2, 3 * 1024 + 512, frame_b)
	                       .simple(frame_b) // no timestamp of its own
	                       .section()       // forgets the interfaces
	                       .interface(113)
	                       .enhanced(0, 5, frame_a)
	                       .str();
	CaptureReader::Format format;
	std::vector<Frame> f = read_all(file, &format);
	EXPECT_EQ(format, CaptureReader::Format::pcapng);
	ASSERT_EQ(f.size(), 5u);
	EXPECT_EQ(f[0].time_ns, 1600000000123456000ull);
	EXPECT_EQ(f[0].data, frame_a);
	EXPECT_EQ(f[0].orig_len, 1514u);
	EXPECT_EQ(f[1].time_ns, 1600000001000000007ull);
	EXPECT_EQ(f[1].data, padded);
	// 3 * 1024 + 512 = 3584 ticks of 1/1024 s are 3.5 s.
	EXPECT_EQ(f[2].time_ns, 3500000000ull);
	EXPECT_EQ(f[3].data, frame_b);
	// A simple packet takes the time of the frame before it.
	EXPECT_EQ(f[3].time_ns, f[2].time_ns);
	EXPECT_EQ(f[4].linktype, 113u);
	// Index 0 now means the new section's interface: link type 113, and microseconds again, so 5
	// ticks are 5000 ns.
	EXPECT_EQ(f[4].time_ns, 5000u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(f[i].linktype, 1u) << i;
}

TEST_P(Pcapng, RefusesDamage)
{
	bool big = GetParam();
	// Ends on a block boundary, so whatever is appended is read as the start of the next block.
	std::string head = PcapngBuilder(big).interface(1).str();
	std::string packet = PcapngBuilder(big).interface(1).enhanced(0, 1, frame_a).str();
	// A length of 30 is not a multiple of 4, which block lengths must be.
	ByteWriter odd(big);
	odd.u32(6).u32(30);
	// The smallest possible block, 12 bytes, whose trailing length says 16.
	ByteWriter mismatch(big);
	mismatch.u32(6).u32(12).u32(16);
	// Eight words make 32 bytes and both lengths agree, so only the captured length of 200 is
	// wrong.
	ByteWriter past(big);
	past.u32(6).u32(32).u32(0).u32(0).u32(0).u32(200).u32(200).u32(32);
	std::string no_byte_order = PcapngBuilder(big).str();
	// Byte 8 follows the block type and length and starts the byte-order magic; changed, it fits
	// neither order.
	no_byte_order[8] ^= 0x55;

	struct Case {
		const char *what;
		std::string bytes;
		const char *message;
	} cases[] = {
	    {"cut section header", head.substr(0, 12), "truncated pcapng section header"},
	    {"no byte-order magic", no_byte_order, "byte-order magic"},
	    {"cut block header", head + "\x06\0\0", "truncated pcapng block header"},
	    {"cut block", packet.substr(0, packet.size() - 5), "truncated pcapng block"},
	    {"odd block length", head + std::string(odd.data().begin(), odd.data().end()),
	     "bad pcapng block length 30"},
	    {"lengths differ", head + std::string(mismatch.data().begin(), mismatch.data().end()),
	     "two lengths differ"},
	    {"caplen past the block", head + std::string(past.data().begin(), past.data().end()),
	     "runs past it"},
	    {"undescribed interface", PcapngBuilder(big).enhanced(0, 1, frame_a).str(),
	     "undescribed interface"},
	};
	for (const auto &c : cases)
		EXPECT_NE(refusal(c.bytes).find(c.message), std::string::npos)
			<< c.what << ": " << refusal(c.bytes);
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, Pcapng, ::testing::Values(false, true),
			 [](const auto &info) { return info.param ? "big" : "little"; });

// Random bytes after valid frames: the frames are read back exactly, and
// what follows ends cleanly or in a refusal that points past them, never
// in a crash, a runaway allocation or a frame made of bytes not there.
TEST(Pcap, FramesBeforeGarbageAreReadExactly)
{
	// A fixed seed gives the same files on each run, so a failing round can be repeated.
	uint32_t seed = 12345;
	auto rnd = [&] {
		seed = seed * 1103515245 + 12345;
		return uint8_t(seed >> 16);
	};
	int refused = 0;
	for (int round = 0; round < 200; round++) {
		// Four rounds in a row cover both formats in both byte orders: 0 is classic little-endian,
		// 1 pcapng little-endian, 2 classic big-endian, 3 pcapng big-endian.
		bool ng = round % 2, big = round % 4 >= 2;
		PcapBuilder classic({big});
		PcapngBuilder pcapng(big);
		pcapng.interface(1);
		std::vector<Frame> want;
		for (int k = rnd() % 4; k > 0; k--) {
			Frame f;
			f.data.resize(rnd() % 80);
			for (auto &b : f.data)
				b = rnd();
			// At most 255 * 1000, so the fraction stays below one second.
			uint32_t sec = 1600000000 + rnd(), usec = rnd() * 1000u;
			f.time_ns = (uint64_t(sec) * 1000000 + usec) * 1000;
			f.orig_len = uint32_t(f.data.size() + rnd() % 3);
			f.linktype = 1;
			if (ng)
				pcapng.enhanced(0, uint64_t(sec) * 1000000 + usec, f.data, f.orig_len);
			else
				classic.frame(sec, usec, f.data, f.orig_len);
			want.push_back(f);
		}
		std::string file = ng ? pcapng.str() : classic.str();
		const size_t valid = file.size();
		// From 0 to 63 random bytes, plus one more for each round, so later rounds have longer
		// tails.
		size_t n = rnd() % 64 + round;
		for (size_t i = 0; i < n; i++)
			file.push_back(char(rnd()));

		std::istringstream in(file);
		CaptureReader r(in);
		Frame f;
		size_t got = 0;
		try {
			while (r.next(f)) {
				if (got < want.size()) {
					EXPECT_EQ(f.data, want[got].data) << "round " << round << " frame " << got;
					EXPECT_EQ(f.time_ns, want[got].time_ns) << "round " << round;
					EXPECT_EQ(f.orig_len, want[got].orig_len) << "round " << round;
				} else {
					// Garbage may happen to form a frame, but it cannot hold more bytes than were
					// appended.
					EXPECT_LE(f.data.size(), n) << "round " << round;
				}
				got++;
			}
		} catch (const CaptureError &e) {
			refused++;
			std::string m = e.what();
			if (size_t at = m.find(" at byte "); at != std::string::npos) {
				// The 9 skips the text " at byte "; messages without an offset are only counted.
				EXPECT_GE(std::stoull(m.substr(at + 9)), valid) << "round " << round << ": " << m;
			}
		}
		EXPECT_GE(got, want.size()) << "round " << round;
	}
	// Garbage is mostly refused: a reader that stopped at it silently would
	// pass the loop above.
	EXPECT_GT(refused, 150);
}

} // namespace
