// Netfilter hook chains, one per protocol family and hook point, each run in
// ascending priority. Registering and unregistering may sleep, so both belong
// to process context. A hook is never unregistered while a call of it is in
// progress: on this one processor without preemption that could only be a
// call that the unregistering work itself interrupted, which would wait for
// ever on the target.
#include <list>
#include <map>

#include "net.h"

namespace hosted {

static std::list<nf_hook_ops *> chains[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
static std::map<const nf_hook_ops *, unsigned> running; // calls in progress
static std::vector<NfEvent> events;
static std::function<void(const NfEvent &)> observer;
static unsigned fail_k;
static int fail_err;
static unsigned leaks_reported; // neighbour references already reported as leaked

std::vector<const nf_hook_ops *> hook_chain(u8 pf, unsigned hooknum)
{
	std::vector<const nf_hook_ops *> out;
	if (pf < NFPROTO_NUMPROTO && hooknum < NF_MAX_HOOKS)
		out.assign(chains[pf][hooknum].begin(), chains[pf][hooknum].end());
	return out;
}

bool hook_registered(const nf_hook_ops *ops)
{
	for (auto &family : chains)
		for (auto &chain : family)
			for (const nf_hook_ops *o : chain)
				if (o == ops)
					return true;
	return false;
}

const std::vector<NfEvent> &nf_events() { return events; }
void set_nf_observer(std::function<void(const NfEvent &)> fn) { observer = std::move(fn); }

void fail_registration(unsigned k, int err)
{
	fail_k = k;
	fail_err = err;
}

static void note(const NfEvent &e)
{
	events.push_back(e);
	if (observer)
		observer(e);
}

static int okfn_never_called(struct sk_buff *)
{
	fault("a hook called its continuation");
	return 0;
}

static bool known_verdict(unsigned v) { return v <= NF_STOP; }

unsigned run_hooks(u8 pf, unsigned hooknum, sk_buff *skb, const net_device *in,
		   const net_device *out)
{
	unsigned verdict = NF_ACCEPT;
	unsigned refs_before = neigh_refs();
	unsigned reported_before = leaks_reported;

	// A copy: the chain may change while a hook runs; a hook unregistered
	// meanwhile is not called.
	std::vector<const nf_hook_ops *> chain = hook_chain(pf, hooknum);
	for (const nf_hook_ops *ops : chain) {
		if (!hook_registered(ops))
			continue;
		running[ops]++;
		verdict = ops->hook(hooknum, skb, in, out, okfn_never_called);
		if (--running[ops] == 0)
			running.erase(ops);
		if (!known_verdict(verdict))
			fault("a hook returned the unknown verdict %u", verdict);
		if (verdict != NF_ACCEPT)
			break;
	}

	unsigned refs_after = neigh_refs();
	unsigned nested = leaks_reported - reported_before;
	if (refs_after > refs_before + nested) {
		unsigned leaked = refs_after - refs_before - nested;
		fault("a neighbour reference never released: %u still held after the hooks of "
		      "hook point %u",
		      leaked, hooknum);
		leaks_reported += leaked;
	}
	return verdict;
}

static ResetHook reset_netfilter([] {
	for (auto &family : chains)
		for (auto &chain : family)
			chain.clear();
	running.clear();
	events.clear();
	observer = nullptr;
	fail_k = 0;
	fail_err = 0;
	leaks_reported = 0;
});

} // namespace hosted

int kernel::nf_register_hook(struct nf_hook_ops *ops)
{
	using namespace hosted;
	service_call("nf_register_hook");
	if (bh_disabled())
		fault("nf_register_hook with software interrupts off: it may sleep");
	if (!ops || !ops->hook || ops->pf >= NFPROTO_NUMPROTO || ops->hooknum >= NF_MAX_HOOKS) {
		fault("nf_register_hook of an invalid registration record");
		return -EINVAL;
	}
	if (hook_registered(ops)) {
		fault("nf_register_hook of a registration record already registered");
		return -EEXIST;
	}
	if (fail_k && --fail_k == 0) {
		note({true, ops, fail_err});
		return fail_err;
	}
	// Before the first hook of higher priority: equal priorities keep the
	// order in which they were registered.
	auto &chain = chains[ops->pf][ops->hooknum];
	auto it = chain.begin();
	while (it != chain.end() && (*it)->priority <= ops->priority)
		++it;
	chain.insert(it, ops);
	note({true, ops, 0});
	return 0;
}

void kernel::nf_unregister_hook(struct nf_hook_ops *ops)
{
	using namespace hosted;
	service_call("nf_unregister_hook");
	if (bh_disabled())
		fault("nf_unregister_hook with software interrupts off: it may sleep");
	if (!ops || !hook_registered(ops)) {
		fault("nf_unregister_hook of a registration record that is not registered");
		return;
	}
	if (running.count(ops))
		fault("nf_unregister_hook while a call of that hook is in progress");
	chains[ops->pf][ops->hooknum].remove(ops);
	note({false, ops, 0});
}
