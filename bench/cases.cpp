/*
 * Defines the measured operations and gathers them in one table that the runners walk. A case's
 * setup prepares file-scope state such as hook pointers, buffers and the open proc file; its step
 * then does one unit of work on a Gateway, and its undo restores the records the step changed.
 * Steps and undos find the same host from the same counter k, so an undo must cover exactly the
 * steps since the last one. Handles opened in a setup are released through the gateway's
 * on_teardown list.
 */
#include "cases.h"

#include <algorithm>
#include <memory>

#include "accounting/accounting.h"
#include "alternative.h"
#include "hosted/files.h"
#include "proc/proc.h"
#include "sampler/sampler.h"

namespace bench {

const char *impl_name(Impl impl)
{
	switch (impl) {
	case Impl::module:
		return "module";
	case Impl::alternative:
		return "alternative";
	case Impl::floor:
		return "floor";
	}
	return "?";
}

// The result never exceeds n, which pick_batch relies on to find enough distinct hosts. Callers
// take remainders by it, so n must be at least 1.
size_t batch_size(size_t n) { return n < 16 ? n : 16; }

void run_in_context(const Case &c, const std::function<void()> &fn)
{
	if (c.softirq)
		hosted::raise_softirq(fn);
	else
		fn();
}

namespace {

// The kernel calls a hook through its registration record; so does every
// case here, through a pointer the compiler cannot see through.
nf_hookfn *volatile pre_hook;
// These three stay null until hooks_setup runs, so every setup that leads to a hook call goes
// through it; the alternative's pointers are set at start-up.
nf_hookfn *volatile post_hook;
nf_hookfn *volatile empty_hook;
nf_hookfn *volatile alt_pre_hook = alt_pre_routing;
nf_hookfn *volatile alt_post_hook = alt_post_routing;

__attribute__((noinline)) unsigned floor_hook(unsigned, sk_buff *, const net_device *,
					      const net_device *, int (*)(sk_buff *))
{
	// The empty asm counts as a side effect, which together with noinline keeps the compiler from
	// dropping the call.
	asm volatile("");
	return NF_ACCEPT;
}

// Storing each verdict in a volatile keeps the hook's result in use.
volatile unsigned verdict_sink;

void hooks_setup(Gateway &)
{
	pre_hook = quorvane_pre_ops.hook;
	post_hook = quorvane_post_ops.hook;
	empty_hook = floor_hook;
}

void alt_setup(Gateway &g)
{
	hooks_setup(g);
	// Copies the table the Gateway constructor has already filled, so both implementations start
	// with the same hosts.
	alt_build(g);
}

inline void rx(nf_hookfn *hook, Gateway &, sk_buff &skb, const net_device *in)
{
	verdict_sink = hook(NF_INET_PRE_ROUTING, &skb, in, nullptr, nullptr);
}

inline void tx(nf_hookfn *hook, sk_buff &skb, const net_device *out)
{
	verdict_sink = hook(NF_INET_POST_ROUTING, &skb, nullptr, out, nullptr);
}

// ---- the floor ------------------------------------------------------------------

void floor_step(Gateway &g, size_t k)
{
	rx(empty_hook, g, g.rx_known[k % g.hosts], g.bridge);
}

// Restores nothing, but being non-null it makes the timing loop pause and resume the clock once
// per batch, so floor_paused carries that cost as the cases with a real undo do.
void floor_undo(Gateway &, size_t, size_t) {}

// ---- ingress ---------------------------------------------------------------------

void ingress_known(Gateway &g, size_t k) { rx(pre_hook, g, g.rx_known[k % g.hosts], g.bridge); }
void ingress_known_alt(Gateway &g, size_t k)
{
	rx(alt_pre_hook, g, g.rx_known[k % g.hosts], g.bridge);
}

// Sends the same packet each time, from the host the constructor found deepest in its index chain.
void ingress_worst(Gateway &g, size_t) { rx(pre_hook, g, g.rx_known[g.worst], g.bridge); }
void egress_worst(Gateway &g, size_t) { tx(post_hook, g.tx_worst, g.bridge); }

void ingress_wan(Gateway &g, size_t) { rx(pre_hook, g, g.rx_wan, g.wan); }
void ingress_wan_alt(Gateway &g, size_t) { rx(alt_pre_hook, g, g.rx_wan, g.wan); }

// The fresh addresses are unknown to the table, so each step adds a record. The undo has to remove
// them before k wraps round to the same address.
void ingress_new(Gateway &g, size_t k) { rx(pre_hook, g, g.rx_fresh[k % fresh_hosts], g.bridge); }
void ingress_new_undo(Gateway &g, size_t first, size_t count)
{
	// Uses the same remainder as the step: first 16 and count 16 remove the hosts added by steps
	// 16 to 31.
	for (size_t k = first; k < first + count; k++)
		forget(g.fresh[k % fresh_hosts]);
}
void ingress_new_alt(Gateway &g, size_t k)
{
	rx(alt_pre_hook, g, g.rx_fresh[k % fresh_hosts], g.bridge);
}
void ingress_new_alt_undo(Gateway &g, size_t first, size_t count)
{
	for (size_t k = first; k < first + count; k++)
		alt_forget(g.fresh[k % fresh_hosts]);
}

// ---- egress ----------------------------------------------------------------------

void egress_known(Gateway &g, size_t k)
{
	// tx_known can hold fewer packets than there are hosts, so the index wraps at its own size.
	tx(post_hook, g.tx_known[k % g.tx_known.size()], g.bridge);
}
void egress_known_alt(Gateway &g, size_t k)
{
	tx(alt_post_hook, g.tx_known[k % g.tx_known.size()], g.bridge);
}

// The constructor sets no neighbour entry for this destination. The alternative answers a failed
// lookup by logging both addresses and accepting the packet.
void egress_unresolved(Gateway &g, size_t) { tx(post_hook, g.tx_unresolved, g.bridge); }
void egress_unresolved_alt(Gateway &g, size_t) { tx(alt_post_hook, g.tx_unresolved, g.bridge); }

// ---- sampler ----------------------------------------------------------------------

void sample(Gateway &, size_t) { quorvane_rate_sample(&quorvane_timer.timer); }
void sample_alt(Gateway &, size_t) { alt_rate_sample(); }

// ---- proc file ----------------------------------------------------------------------

// Read as cat does, in 128 KiB reads.
constexpr size_t read_size = 128 * 1024;
std::unique_ptr<hosted::UserBuffer> read_buf;
std::vector<std::unique_ptr<hosted::UserBuffer>> commands;
int write_fd = -1;

// The hosts one batch deletes: distinct, and drawn afresh for every batch.
// Deleting in a fixed order would always find the oldest record, at the end
// of its chain, since each deleted host comes back at the head.
std::vector<size_t> picks;
uint64_t pick_state;

// Redraws duplicates until it has batch_size distinct indexes. With 4 hosts the result is 0 to 3
// in some order.
void pick_batch(const Gateway &g)
{
	size_t want = batch_size(g.hosts);
	picks.clear();
	while (picks.size() < want) {
		// A xorshift generator stays at zero once it is zero, so delete_setup has to seed it
		// first.
		pick_state ^= pick_state << 13;
		pick_state ^= pick_state >> 7;
		pick_state ^= pick_state << 17;
		size_t i = static_cast<size_t>(pick_state % g.hosts);
		if (std::find(picks.begin(), picks.end(), i) == picks.end())
			picks.push_back(i);
	}
}

// Batches start at multiples of the batch size, so a step and its undo reach the same pick: with
// 16 picks, k = 35 gives picks[3] both times.
size_t picked(size_t k) { return picks[k % picks.size()]; }
volatile size_t listing_sink;

void listing_setup(Gateway &g)
{
	hosted::set_user(hosted::User::root);
	read_buf = std::make_unique<hosted::UserBuffer>(read_size);
	g.on_teardown.push_back([] { read_buf.reset(); });
}

void listing(Gateway &g, size_t)
{
	size_t shows = hosted::seq_show_calls();
	int fd = hosted::vfs_open("/proc/" QUORVANE_PROC_NAME, hosted::OpenFor::read);
	size_t total = 0;
	ssize_t n;
	// A failed read ends the loop like the end of the file does; the length check below then
	// catches a short listing. For 16 hosts it wants at least 121 + 16 * 27 = 553 bytes.
	while ((n = hosted::vfs_read(fd, read_buf->ptr(), read_size)) > 0)
		total += static_cast<size_t>(n);
	hosted::vfs_close(fd);
	listing_sink = total;
	g.listing_bytes = total;
	g.listing_shows = hosted::seq_show_calls() - shows;
	// The header, then at least "XX:XX:XX:XX:XX:XX  br-lan  " per host.
	if (total < 121 + g.hosts * 27)
		g.error = "listing of " + std::to_string(total) + " bytes";
}

void listing_alt(Gateway &, size_t) { listing_sink = alt_listing(); }

void delete_setup(Gateway &g)
{
	hosted::set_user(hosted::User::root);
	commands.clear();
	// The user buffers are built ahead, one per host in the order of del_text, so a step pays only
	// for the write.
	for (const std::string &t : g.del_text)
		commands.push_back(std::make_unique<hosted::UserBuffer>(t));
	// The same seed each time gives both implementations the same sequence of hosts to delete.
	pick_state = 0x2545f4914f6cdd1dull;
	pick_batch(g);
	// Stays open for all steps, so opening the file is not part of the measured work.
	write_fd = hosted::vfs_open("/proc/" QUORVANE_PROC_NAME, hosted::OpenFor::write);
	g.on_teardown.push_back([] {
		hosted::vfs_close(write_fd);
		commands.clear();
	});
}

void delete_alt_setup(Gateway &g)
{
	alt_setup(g);
	delete_setup(g);
}

void delete_cmd(Gateway &g, size_t k)
{
	const std::string &t = g.del_text[picked(k)];
	ssize_t r = hosted::vfs_write(write_fd, commands[picked(k)]->ptr(), t.size());
	// A short or failed write is recorded in g.error, which Gateway::faults() reports at the end
	// of the run.
	if (r != static_cast<ssize_t>(t.size()))
		g.error = "delete command returned " + std::to_string(r);
}
// The host comes back with its first packet, as it would on the network.
void delete_undo(Gateway &g, size_t first, size_t count)
{
	for (size_t k = first; k < first + count; k++) {
		size_t i = picked(k);
		// Checks that the record is gone before the host is learned again, since afterwards a
		// failed delete could no longer be seen.
		kernel::spin_lock_bh(&quorvane_lock);
		bool left = quorvane_find_entry(g.macs[i].data()) != nullptr;
		kernel::spin_unlock_bh(&quorvane_lock);
		if (left)
			g.error = "delete command left " + mac_text(g.macs[i]);
		learn(g, g.rx_known[i]);
	}
	// Must follow the loop, because picked() has to keep naming the deleted hosts until all are
	// back.
	pick_batch(g);
}

void delete_alt(Gateway &g, size_t k)
{
	const std::string &t = g.del_text[picked(k)];
	alt_delete(t.c_str(), t.size());
}
void delete_alt_undo(Gateway &g, size_t first, size_t count)
{
	for (size_t k = first; k < first + count; k++)
		rx(alt_pre_hook, g, g.rx_known[picked(k)], g.bridge);
	pick_batch(g);
}

std::vector<Case> make_cases()
{
	// The two flags are per_record and softirq, in that order. The listing and delete cases run in
	// process context because they go through file calls or stand beside ones that do.
	std::vector<Case> c = {
		{"floor", Impl::floor, false, true, hooks_setup, floor_step, nullptr},
		{"floor_paused", Impl::floor, false, true, hooks_setup, floor_step, floor_undo},
		{"ingress_known", Impl::module, false, true, hooks_setup, ingress_known, nullptr},
		{"ingress_known", Impl::alternative, false, true, alt_setup, ingress_known_alt, nullptr},
		{"ingress_not_bridge", Impl::module, false, true, hooks_setup, ingress_wan, nullptr},
		{"ingress_not_bridge", Impl::alternative, false, true, alt_setup, ingress_wan_alt,
		 nullptr},
		{"ingress_new_host", Impl::module, false, true, hooks_setup, ingress_new,
		 ingress_new_undo},
		{"ingress_new_host", Impl::alternative, false, true, alt_setup, ingress_new_alt,
		 ingress_new_alt_undo},
		{"egress_known", Impl::module, false, true, hooks_setup, egress_known, nullptr},
		{"egress_known", Impl::alternative, false, true, alt_setup, egress_known_alt, nullptr},
		{"egress_unresolved", Impl::module, false, true, hooks_setup, egress_unresolved,
		 nullptr},
		{"egress_unresolved", Impl::alternative, false, true, alt_setup,
		 egress_unresolved_alt, nullptr},
		{"ingress_worst", Impl::module, false, true, hooks_setup, ingress_worst, nullptr},
		{"egress_worst", Impl::module, false, true, hooks_setup, egress_worst, nullptr},
		{"sampler_run", Impl::module, true, true, hooks_setup, sample, nullptr},
		{"sampler_run", Impl::alternative, true, true, alt_setup, sample_alt, nullptr},
		{"listing", Impl::module, true, false, listing_setup, listing, nullptr},
		{"listing", Impl::alternative, true, false, alt_setup, listing_alt, nullptr},
		{"delete", Impl::module, false, false, delete_setup, delete_cmd, delete_undo},
		{"delete", Impl::alternative, false, false, delete_alt_setup, delete_alt,
		 delete_alt_undo},
	};
	return c;
}

} // namespace

const std::vector<Case> &cases()
{
	// Built on the first call and never changed afterwards, so callers may keep pointers to its
	// elements.
	static const std::vector<Case> all = make_cases();
	return all;
}

} // namespace bench
