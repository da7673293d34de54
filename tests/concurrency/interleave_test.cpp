// Serialisation across contexts, shown by interrupting every step.
//
// Each process-context operation (a listing, a delete of a present and of an
// absent host, a packet the gateway itself sends) is run once per service
// call it makes, with one kind of softirq work (a packet that adds a record
// to the same chain, one that counts for the host being deleted, a sampler
// run, a softirq packet to the same host) fired at that call. Whatever the
// point, the outcome must be the outcome of one of the two serial orders:
// the same output, the same table, the same log. The module's memory is
// watched throughout, so a touch of the table outside its lock, or of a
// record after it was freed, stops the test.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "core/quorvane.h"
#include "hosted/hosted.h"
#include "sampler/sampler.h"
#include "script.h"

namespace qvtest {
namespace {

// Two hosts in bucket 8, each with a neighbour entry and some traffic.
constexpr const char *host_a = "00:11:22:33:44:55";
constexpr const char *host_b = "aa:bb:cc:dd:ee:ff";
constexpr const char *gateway = "02:00:00:00:00:01";

std::string run(const std::string &line)
{
	std::ostringstream out;
	sim::run_line(line, out);
	return out.str();
}

// A third address in bucket 8, not yet known.
std::string newcomer_in_bucket_8()
{
	for (unsigned i = 1; i < 0x10000; i++) {
		u8 mac[6] = {0x02, 0x42, 0, 0, static_cast<u8>(i >> 8), static_cast<u8>(i)};
		if (quorvane_mac_hash(mac) == 8)
			return sim::format_mac(mac);
	}
	return {};
}

void set_up_gateway()
{
	hosted::reset();
	hosted::watch_module_memory(true);
	run("load");
	run("dev br-lan");
	run("jiffies 1000");
	for (const char *mac : {host_a, host_b}) {
		run(std::string("rx br-lan ") + mac + " " + gateway);
		run(std::string("rx br-lan ") + mac + " " + gateway + " len 300");
	}
	run(std::string("neigh 192.168.1.10 ") + host_a + " dev br-lan");
	run(std::string("neigh 192.168.1.11 ") + host_b + " dev br-lan");
	run("tx br-lan 192.168.1.10 len 600");
	run("jiffies 1100");
	hosted::take_log();
}

struct Operation {
	const char *name;
	std::string line; // a process-context command
};

struct Interruption {
	const char *name;
	std::function<void()> work; // runs in softirq context
};

std::vector<Operation> operations()
{
	return {
		{"listing", "cat /proc/quorvane chunk 200"},
		{"delete present host", std::string("write /proc/quorvane \"") + host_a + "\\n\""},
		{"delete absent host", "write /proc/quorvane \"02:00:00:00:00:99\\n\""},
		{"process-context egress", "tx br-lan 192.168.1.10 len 100 process"},
	};
}

std::vector<Interruption> interruptions()
{
	static const std::string newcomer = newcomer_in_bucket_8();
	return {
		{"ingress adds to the same chain",
		 [] { run("rx br-lan " + newcomer + " " + gateway + " len 40"); }},
		{"ingress counts for the deleted host",
		 [] { run(std::string("rx br-lan ") + host_a + " " + gateway + " len 50"); }},
		{"sampler run", [] { quorvane_rate_sample(&quorvane_timer.timer); }},
		{"softirq egress to the same host", [] { run("tx br-lan 192.168.1.10 len 70"); }},
	};
}

// Everything an observer can tell about the outcome.
struct Outcome {
	std::string output;  // what the operation printed
	std::string listing; // the table afterwards
	std::vector<std::string> log;
	std::string leftovers; // memory and references after unload, and faults
	bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
	os << "output:\n" << o.output << "listing:\n" << o.listing << "log:\n";
	for (const auto &l : o.log)
		os << "  " << l << "\n";
	return os << "leftovers: " << o.leftovers << "\n";
}

// Every record sits once in the chain of its own bucket, with sound links.
void expect_chains_sound()
{
	kernel::spin_lock_bh(&quorvane_lock);
	std::set<std::string> seen;
	for (u32 b = 0; b < QUORVANE_HASH_SIZE; b++) {
		quorvane_entry **link = &quorvane_table[b];
		for (quorvane_entry *e = *link; e; link = &e->node.next, e = *link) {
			EXPECT_EQ(e->node.pprev, link) << "bucket " << b;
			EXPECT_EQ(quorvane_mac_hash(e->mac), b);
			EXPECT_TRUE(seen.insert(sim::format_mac(e->mac)).second) << "listed twice";
		}
	}
	kernel::spin_unlock_bh(&quorvane_lock);
}

Outcome finish(std::string output)
{
	Outcome o;
	o.output = std::move(output);
	expect_chains_sound();
	o.listing = run("cat /proc/quorvane");
	run("unload");
	o.log = hosted::take_log();
	o.leftovers = run("mem") + run("neigh refs");
	for (const auto &f : hosted::take_faults())
		o.leftovers += "fault: " + f + "\n";
	return o;
}

Outcome serial(const Operation &op, const Interruption &irq, bool irq_first)
{
	set_up_gateway();
	std::string out;
	if (irq_first)
		hosted::raise_softirq(irq.work);
	out = run(op.line);
	if (!irq_first)
		hosted::raise_softirq(irq.work);
	return finish(out);
}

// Interruptible service calls the operation makes on its own.
unsigned calls_of(const Operation &op)
{
	set_up_gateway();
	hosted::interrupt_at(0, nullptr);
	run(op.line);
	unsigned n = hosted::service_calls_seen();
	finish("");
	return n;
}

TEST(Interleaving, EveryPointIsEquivalentToASerialOrder)
{
	unsigned total = 0;
	for (const auto &op : operations()) {
		unsigned calls = calls_of(op);
		ASSERT_GT(calls, 0u) << op.name;
		for (const auto &irq : interruptions()) {
			Outcome before = serial(op, irq, true);
			Outcome after = serial(op, irq, false);
			EXPECT_EQ(before.leftovers, "mem: 0 blocks 0 bytes\nneigh refs: 0\n");
			for (unsigned k = 1; k <= calls; k++) {
				set_up_gateway();
				hosted::interrupt_at(k, irq.work);
				std::string out = run(op.line);
				ASSERT_TRUE(hosted::interrupt_fired()) << op.name << " call " << k;
				hosted::clear_interrupt();
				Outcome got = finish(out);
				EXPECT_TRUE(got == before || got == after)
					<< op.name << ", interrupted at call " << k << " of " << calls
					<< " by: " << irq.name << "\n"
					<< got << "\nserial, interruption first:\n"
					<< before << "\nserial, operation first:\n"
					<< after;
				total++;
			}
		}
	}
	RecordProperty("interleavings", static_cast<int>(total));
	hosted::reset();
}

// The two serial orders differ where they should, so the comparison above
// can tell a lost or misplaced update from a good one.
TEST(Interleaving, SerialOrdersAreDistinguishable)
{
	Operation egress = operations()[3];
	Interruption sampler = interruptions()[2];
	EXPECT_NE(serial(egress, sampler, true), serial(egress, sampler, false));
	Operation del = operations()[1];
	Interruption count = interruptions()[1];
	EXPECT_NE(serial(del, count, true), serial(del, count, false));
	hosted::reset();
}

} // namespace
} // namespace qvtest
