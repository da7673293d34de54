// A loaded module and a user process that reads and writes /proc/quorvane.
#pragma once

#include <iomanip>
#include <sstream>

#include "hosted/files.h"
#include "proc/listing_format.h"
#include "proc/proc.h"
#include "support/kernel_test.h"

namespace qvtest {

class ProcTest : public KernelTest {
protected:
	static constexpr const char *path = "/proc/quorvane";
	static constexpr const char *header = QUORVANE_LISTING_HEADER;

	void SetUp() override
	{
		KernelTest::SetUp();
		load();
	}

	int open_read()
	{
		int fd = hosted::vfs_open(path, hosted::OpenFor::read);
		EXPECT_GE(fd, 0);
		return fd;
	}

	// Reads fd to end of file in reads of chunk bytes; a failed read shows as
	// "<error N>" so that a comparison of texts shows it.
	std::string read_rest(int fd, size_t chunk = 65536)
	{
		hosted::UserBuffer buf(chunk);
		std::string text;
		for (;;) {
			ssize_t n = hosted::vfs_read(fd, buf.ptr(), chunk);
			if (n < 0)
				return text + "<error " + std::to_string(n) + ">";
			if (n == 0)
				return text;
			EXPECT_LE(static_cast<size_t>(n), chunk);
			text += buf.str(static_cast<size_t>(n));
		}
	}

	std::string read_n(int fd, size_t n)
	{
		hosted::UserBuffer buf(n);
		ssize_t got = hosted::vfs_read(fd, buf.ptr(), n);
		EXPECT_EQ(got, static_cast<ssize_t>(n));
		return got > 0 ? buf.str(static_cast<size_t>(got)) : "";
	}

	std::string cat(size_t chunk = 65536)
	{
		int fd = open_read();
		std::string text = read_rest(fd, chunk);
		EXPECT_EQ(hosted::vfs_close(fd), 0);
		return text;
	}

	// One write of count bytes from a buffer that holds exactly `bytes`.
	ssize_t write(const std::string &bytes, size_t count)
	{
		hosted::UserBuffer buf(bytes);
		return write_from(buf, count);
	}
	ssize_t write(const std::string &bytes) { return write(bytes, bytes.size()); }
	ssize_t write_fault(size_t count)
	{
		hosted::UserBuffer buf = hosted::UserBuffer::unmapped();
		return write_from(buf, count);
	}

	// A record with every shown field set, under the table lock.
	struct Shown {
		const char *ifname = "br-lan";
		u64 online_timer = 0;
		u32 ageing_timer = 0;
		u64 rx_bytes = 0, tx_bytes = 0;
		u32 rx_rate = 0, tx_rate = 0, max_rx_rate = 0, max_tx_rate = 0;
	};
	void add_shown(const Mac &mac, const Shown &s)
	{
		kernel::spin_lock_bh(&quorvane_lock);
		quorvane_entry *e = quorvane_add_entry(mac.data(), s.ifname);
		ASSERT_NE(e, nullptr);
		e->online_timer = s.online_timer;
		e->ageing_timer = s.ageing_timer;
		e->rx_bytes = s.rx_bytes;
		e->tx_bytes = s.tx_bytes;
		e->rx_rate = s.rx_rate;
		e->tx_rate = s.tx_rate;
		e->max_rx_rate = s.max_rx_rate;
		e->max_tx_rate = s.max_tx_rate;
		kernel::spin_unlock_bh(&quorvane_lock);
	}

	// The line a record should give, built without the module's format.
	static std::string line(const quorvane_entry &e)
	{
		std::ostringstream o;
		o << std::uppercase << std::hex << std::setfill('0');
		for (int i = 0; i < 6; i++)
			o << (i ? ":" : "") << std::setw(2) << unsigned{e.mac[i]};
		o << std::dec << "  " << e.ifname << "  " << e.is_ap << "  " << e.assoc << "  "
		  << e.online_timer << "  " << e.ageing_timer << "  " << e.rx_bytes << "  "
		  << e.tx_bytes << "  " << e.rx_rate << "  " << e.tx_rate << "  " << e.max_rx_rate
		  << "  " << e.max_tx_rate << "  \n";
		return o.str();
	}

	// The listing the table should give now: buckets in order, chains head first.
	std::string expected_listing()
	{
		std::string text = header;
		kernel::spin_lock_bh(&quorvane_lock);
		for (u32 b = 0; b < QUORVANE_HASH_SIZE; b++)
			for (quorvane_entry *e : chain(b))
				text += line(*e);
		kernel::spin_unlock_bh(&quorvane_lock);
		return text;
	}

private:
	ssize_t write_from(hosted::UserBuffer &buf, size_t count)
	{
		int fd = hosted::vfs_open(path, hosted::OpenFor::write);
		EXPECT_GE(fd, 0);
		if (fd < 0)
			return fd;
		ssize_t r = hosted::vfs_write(fd, buf.ptr(), count);
		EXPECT_EQ(hosted::vfs_close(fd), 0);
		return r;
	}
};

} // namespace qvtest
