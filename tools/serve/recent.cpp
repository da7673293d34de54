/*
 * Keeps a sliding window of rates as queues lined up sample by sample, one for the times, two for
 * the totals and one per host, which add() extends and trims together and total() and host() copy
 * out.
 */
#include "recent.h"

namespace serve {

void Recent::add(std::time_t time, const std::vector<qv::Host> &hosts)
{
	uint64_t down = 0, up = 0;
	// Every known host gets a zero slot first, overwritten below if it is in this reading; without
	// it, an absent host's older samples would slide to later times.
	for (auto &[mac, t] : hosts_) {
		t.rates.push_back({});
		++t.last_seen;
	}
	places_.resize(hosts.size());
	for (size_t i = 0; i < hosts.size(); i++) {
		const qv::Host &h = hosts[i];
		down += h.row.rx_rate;
		up += h.row.tx_rate;
		// where the host was in the reading before, else a search
		auto &place = places_[i];
		if (!place || place->first != h.row.mac)
			place = &*hosts_.try_emplace(h.row.mac).first;
		Track &t = place->second;
		if (t.rates.empty()) {
			// New here: zeros for the samples before it came.
			t.rates.assign(times_.size(), Rates{});
			t.rates.push_back({});
		}
		t.rates.back() = Rates{h.row.rx_rate, h.row.tx_rate};
		t.last_seen = 0;
	}
	times_.push_back(time);
	total_down_.push_back(down);
	total_up_.push_back(up);
	if (times_.size() > capacity_) {
		times_.pop_front();
		total_down_.pop_front();
		total_up_.pop_front();
	}
	for (auto it = hosts_.begin(); it != hosts_.end();) {
		Track &t = it->second;
		while (t.rates.size() > times_.size())
			t.rates.pop_front();
		if (t.last_seen >= capacity_) {
			it = hosts_.erase(it);
			// Map elements keep their address when the table grows, so only an erase can leave a
			// pointer here dangling.
			places_.clear(); // its places may go
		} else
			++it;
	}
}

Series Recent::total() const
{
	return Series{{times_.begin(), times_.end()},
		      {total_down_.begin(), total_down_.end()},
		      {total_up_.begin(), total_up_.end()}};
}

Series Recent::host(const std::string &mac) const
{
	Series s{{times_.begin(), times_.end()}, {}, {}};
	s.down.assign(times_.size(), 0);
	s.up.assign(times_.size(), 0);
	auto it = hosts_.find(mac);
	if (it == hosts_.end())
		return s;
	const auto &rates = it->second.rates;
	size_t off = times_.size() - rates.size();
	for (size_t i = 0; i < rates.size(); ++i) {
		s.down[off + i] = rates[i].down;
		s.up[off + i] = rates[i].up;
	}
	return s;
}

} // namespace serve
