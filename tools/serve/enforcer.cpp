/*
 * Turns quota rows into the set of hosts to hold and keeps an nftables table in step with that
 * set. Both start() and update() pass the rows through wanted(), which asks due() about each one,
 * and hand the result with the gateway's current addresses to write(). held_ and local_ record
 * what the last successful write contained, so they change only after nft has accepted a script.
 * update() compares against them to decide whether to write and what to report.
 */
#include "enforcer.h"

#include <cstdio>

#include "mac.h"
#include "nft.h"
#include "units.h"

namespace serve {

Enforcer::Enforcer(std::string program) : program_(std::move(program)) {}

std::optional<Action> Enforcer::due(const QuotaRow &row)
{
	// The row must already be spelled in canonical form, because its MAC is used unchanged as the
	// map key and in the ruleset.
	auto mac = qv::canonical_mac(row.mac);
	if (!mac || *mac != row.mac || *mac == "00:00:00:00:00:00")
		return std::nullopt;
	// the group bit: a broadcast or multicast address is no host
	unsigned first = unsigned(std::stoul(mac->substr(0, 2), nullptr, 16));
	// The group bit is the lowest bit of the first byte: 01 and FF have it set and are refused,
	// while 02 passes.
	if (first & 1)
		return std::nullopt;
	Rule rule{row.quota, row.actions};
	const Action *a = rule.due(row.judged());
	// The action is copied out, as the pointer may lead into the local rule, which ends with this
	// call.
	return a ? std::optional<Action>(*a) : std::nullopt;
}

// The pointer leads into held_, so it must not be kept across a start() or update(), which can
// replace the whole map.
const Action *Enforcer::held(const std::string &mac) const
{
	auto it = held_.find(mac);
	return it == held_.end() ? nullptr : &it->second;
}

bool Enforcer::write(const std::map<std::string, Action> &want, const LocalAddresses &local,
		     std::string &error)
{
	std::vector<Enforcement> v;
	v.reserve(want.size());
	for (const auto &[mac, a] : want)
		v.push_back(Enforcement{mac, a});
	return nft_run(program_, nft_ruleset(v, local), error);
}

namespace {

std::map<std::string, Action> wanted(const std::vector<QuotaRow> &rows)
{
	// emplace keeps the first entry, so if two rows carry the same MAC, the earlier one that calls
	// for an action decides.
	std::map<std::string, Action> out;
	for (const QuotaRow &r : rows)
		if (auto a = Enforcer::due(r))
			out.emplace(r.mac, *a);
	return out;
}

std::string who(const QuotaRow &r)
{
	return r.mac + (r.name.empty() ? "" : " (" + r.name + ")");
}

std::string use_text(const QuotaRow &r)
{
	return qv::human_bytes(r.used) + " used of " +
	       (r.quota ? qv::human_bytes(*r.quota) : std::string("no quota"));
}

} // namespace

bool Enforcer::start(const std::vector<QuotaRow> &rows, std::string &error)
{
	if (program_.empty()) {
		error = "--enforce needs the nft program (nftables): found in neither PATH, /usr/sbin "
			"nor /sbin";
		return false;
	}
	if (!has_net_admin()) {
		error = "--enforce needs CAP_NET_ADMIN to write its nftables table: run serve as root, "
			"or give the service the capability (see docs/service.md)";
		return false;
	}
	auto want = wanted(rows);
	LocalAddresses local = local_addresses();
	std::string e;
	if (!write(want, local, e)) {
		error = "--enforce: nftables refused the table (a kernel without nf_tables or its "
			"bridge family?): " + e;
		return false;
	}
	for (const QuotaRow &r : rows)
		if (auto it = want.find(r.mac); it != want.end())
			std::fprintf(stderr, "quorvane serve: enforce: %s on %s: %s\n",
				     action_text(it->second).c_str(), who(r).c_str(), use_text(r).c_str());
	std::fprintf(stderr, "quorvane serve: enforce: the nftables table %s is written (%zu %s held)\n",
		     enforce_table, want.size(), want.size() == 1 ? "host" : "hosts");
	// Recorded only now that the write has succeeded; the failure returns above leave both members
	// untouched.
	held_ = std::move(want);
	local_ = std::move(local);
	return true;
}

void Enforcer::update(const std::vector<QuotaRow> &rows)
{
	auto want = wanted(rows);
	LocalAddresses local = local_addresses();
	// failing_ forces a write even when nothing differs from the last table written, so a failure
	// is followed by retries until one succeeds.
	if (want == held_ && local == local_ && !failing_)
		return;
	std::string e;
	if (!write(want, local, e)) {
		if (!failing_)
			std::fprintf(stderr,
				     "quorvane serve: enforce: cannot write the nftables table: %s (tried "
				     "again at every reading)\n",
				     e.c_str());
		failing_ = true;
		return;
	}
	if (failing_)
		std::fprintf(stderr, "quorvane serve: enforce: the nftables table is written again\n");
	failing_ = false;
	std::map<std::string, const QuotaRow *> row_of;
	for (const QuotaRow &r : rows)
		row_of.emplace(r.mac, &r);
	auto say = [&](const std::string &mac, const std::string &what) {
		auto it = row_of.find(mac);
		if (it != row_of.end())
			std::fprintf(stderr, "quorvane serve: enforce: %s %s: %s\n", what.c_str(),
				     who(*it->second).c_str(), use_text(*it->second).c_str());
		else
			std::fprintf(stderr, "quorvane serve: enforce: %s %s\n", what.c_str(), mac.c_str());
	};
	// Differences are reported by comparing the old map with the new, so both loops must run
	// before held_ is replaced. With A and B held and B and C wanted, this loop reports A as
	// lifted; the next reports C as new, and B only if its action changed. A host whose row has
	// gone is named by its MAC alone.
	for (const auto &[mac, a] : held_) {
		auto it = want.find(mac);
		if (it == want.end())
			say(mac, "lifted " + action_text(a) + " from");
	}
	for (const auto &[mac, a] : want) {
		auto it = held_.find(mac);
		if (it == held_.end())
			say(mac, action_text(a) + " on");
		else if (!(it->second == a))
			say(mac, action_text(a) + " (was " + action_text(it->second) + ") on");
	}
	held_ = std::move(want);
	local_ = std::move(local);
}

} // namespace serve
