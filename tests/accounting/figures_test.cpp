// /proc/quorvane_stats and the packet path's limiter: what each figure
// counts, the file's form and mode, and the log lines that packets can cause
// kept to the limiter's burst while process-context lines are never held.
#include "accounting_test.h"
#include "hosted/files.h"
#include "proc/proc.h"

namespace qvtest {
namespace {

constexpr const char *stats_path = "/proc/quorvane_stats";

Mac host(unsigned i) { return {0x02, 0x20, 0x00, static_cast<u8>(i >> 8), static_cast<u8>(i), 0x01}; }

class Figures : public AccountingTest {
protected:
	// The limiter takes a tick count of 0 for "no window yet", as the
	// kernel does; the target's ticks never read 0 after boot.
	void SetUp() override
	{
		AccountingTest::SetUp();
		hosted::set_jiffies(1000);
	}

	std::string stats(size_t chunk = 4096)
	{
		int fd = hosted::vfs_open(stats_path, hosted::OpenFor::read);
		if (fd < 0)
			return "<open " + std::to_string(fd) + ">";
		hosted::UserBuffer buf(chunk);
		std::string text;
		for (ssize_t n; (n = hosted::vfs_read(fd, buf.ptr(), chunk)) > 0;)
			text += buf.str(static_cast<size_t>(n));
		hosted::vfs_close(fd);
		return text;
	}
	static std::string figures(unsigned long hosts, unsigned long cap, unsigned long refused,
				   unsigned long no_memory, unsigned long arp_miss,
				   unsigned long suppressed)
	{
		return "hosts " + std::to_string(hosts) + "\nmax_hosts " + std::to_string(cap) +
		       "\nrefused " + std::to_string(refused) + "\nno_memory " +
		       std::to_string(no_memory) + "\narp_miss " + std::to_string(arp_miss) +
		       "\nlog_suppressed " + std::to_string(suppressed) + "\n";
	}
	void next_window() // past the limiter's 5 s
	{
		hosted::set_jiffies(hosted::get_jiffies() + 5 * hosted::HZ + 1);
	}
};

TEST_F(Figures, EachFigureCountsItsEvent)
{
	EXPECT_EQ(stats(), figures(0, 8192, 0, 0, 0, 0));
	rx(host(1));
	rx(host(2));
	hosted::fail_next_allocs(1);
	rx(host(3));
	tx(hosted::ipv4(192, 168, 1, 9)); // no ARP entry
	tx(hosted::ipv4(192, 168, 1, 9));
	EXPECT_EQ(hosted::param_write("max_hosts", "2"), 1);
	rx(host(3));
	rx(host(3));
	rx(host(1)); // known: counted, not refused
	EXPECT_EQ(stats(), figures(2, 2, 2, 1, 2, 0));
	// read in pieces of any size, the same text
	EXPECT_EQ(stats(1), figures(2, 2, 2, 1, 2, 0));
	del(host(1));
	EXPECT_EQ(stats(7), figures(1, 2, 2, 1, 2, 0));
}

TEST_F(Figures, TheFileIsReadOnlyForAllAndGoesWithTheModule)
{
	umode_t mode = 0;
	ASSERT_TRUE(hosted::vfs_stat(stats_path, &mode));
	EXPECT_EQ(mode, 0100444);
	rx(host(1));
	const std::string before = stats();

	// root may open it for writing, but a write fails and changes nothing
	int fd = hosted::vfs_open(stats_path, hosted::OpenFor::read_write);
	ASSERT_GE(fd, 0);
	hosted::UserBuffer text(std::string("hosts 0\n"));
	EXPECT_EQ(hosted::vfs_write(fd, text.ptr(), 8), -EIO);
	hosted::vfs_close(fd);
	hosted::set_user(hosted::User::nobody);
	EXPECT_EQ(hosted::vfs_open(stats_path, hosted::OpenFor::write), -EACCES);
	EXPECT_EQ(stats(), before);
	hosted::set_user(hosted::User::root);
	EXPECT_EQ(hosted::seq_files_live(), 0u);

	// a reader across the unload: released at removal, the file gone after
	fd = hosted::vfs_open(stats_path, hosted::OpenFor::read);
	unload();
	hosted::UserBuffer buf(64);
	EXPECT_EQ(hosted::vfs_read(fd, buf.ptr(), 64), -EIO);
	hosted::vfs_close(fd);
	EXPECT_FALSE(hosted::vfs_stat(stats_path, &mode));
	EXPECT_EQ(hosted::alloc_stats().blocks, 0u);
	load();
	EXPECT_EQ(stats(), figures(0, 8192, 0, 0, 0, 0)) << "a new load counts from nothing";
}

TEST_F(Figures, AFailedCreationLeavesTheModuleRunningWithoutIt)
{
	unload();
	hosted::fail_next_proc_create(2);
	load();
	EXPECT_EQ(hosted::proc_entries(), 0u);
	rx(host(1));
	EXPECT_NE(find(host(1)), nullptr);
	unload();
	EXPECT_EQ(hosted::faults(), std::vector<std::string>{});
}

// Ten lines in a window of 5 s, the rest counted; the kernel's own line
// says how many when a later call opens the next window.
TEST_F(Figures, PacketPathLinesKeepToTheLimitersBurst)
{
	for (unsigned i = 1; i <= 14; i++)
		rx(host(i));
	auto lines = log();
	ASSERT_EQ(lines.size(), 10u);
	EXPECT_EQ(lines.back(), "quorvane_add_entry: adding 02:20:00:00:0a:01.");
	EXPECT_EQ(records(), 14u) << "the limiter holds back lines, never hosts";

	tx(hosted::ipv4(192, 168, 1, 9)); // the two-line message is one call
	EXPECT_EQ(log(), std::vector<std::string>{});
	EXPECT_EQ(stats(), figures(14, 8192, 0, 0, 1, 5));

	next_window();
	tx(hosted::ipv4(192, 168, 1, 9));
	EXPECT_EQ(log(), (std::vector<std::string>{"net_ratelimit: 5 callbacks suppressed",
						   "arp not find ...",
						   "ip.dest:3232235785, ip.src:3232235777"}));

	// process context is never held back
	for (unsigned i = 1; i <= 14; i++)
		del(host(i));
	EXPECT_EQ(log().size(), 14u);
	EXPECT_EQ(stats(), figures(0, 8192, 0, 0, 2, 5));
}

TEST_F(Figures, TheLimitersSettingsAreTheKernels)
{
	hosted::set_message_cost(0); // no limit, nothing counted
	for (unsigned i = 1; i <= 30; i++)
		rx(host(i));
	EXPECT_EQ(log().size(), 30u);
	hosted::set_message_cost(5);
	hosted::set_message_burst(0); // nothing through
	next_window();
	hosted::fail_next_allocs(1);
	rx(host(31));
	EXPECT_EQ(log(), std::vector<std::string>{});
	EXPECT_EQ(stats(), figures(30, 8192, 0, 1, 0, 2)) << "the adding line and the failure line";
	hosted::set_message_burst(3);
	next_window();
	for (unsigned i = 32; i <= 40; i++)
		rx(host(i));
	auto lines = log();
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[0], "net_ratelimit: 2 callbacks suppressed");
	EXPECT_EQ(hosted::net_ratelimit_suppressed(), 2u + 6u);
}

// The gateway's own multicast comes back to PRE_ROUTING on the bridge with
// its MAC header on the IP header: with options (0x46: Router Alert) the
// header's bytes would read as a unicast source address.
TEST_F(Figures, LoopedBackFramesTeachNothing)
{
	for (unsigned ihl : {5u, 6u, 7u, 12u}) {
		sk_buff skb = hosted::make_packet(hosted::device("br-lan"), 32, ETH_P_IP,
						  hosted::ipv4(192, 168, 1, 1), hosted::ipv4(224, 0, 0, 22));
		hosted::loop_back(skb, ihl);
		EXPECT_EQ(skb.pkt_type, hosted::PACKET_LOOPBACK);
		hosted::receive(skb, hosted::device("br-lan"));
		EXPECT_EQ(records(), 0u) << "ihl " << ihl;
	}
	EXPECT_EQ(log(), std::vector<std::string>{});

	// a frame whose Ethernet header is there is learned as ever
	Mac m = {0x46, 0xc0, 0x00, 0x20, 0x00, 0x00};
	rx(m);
	EXPECT_NE(find(m), nullptr);
}

} // namespace
} // namespace qvtest
