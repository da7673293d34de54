// A bounded window of recent rates, so that a page opened now has a chart at
// once: the LAN's total down/up and each host's, one sample per reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "hosts.h"

namespace serve {

// 150 readings of 2 s: the last 5 minutes.
constexpr size_t recent_samples = 150;

struct Series {
	std::vector<std::time_t> time;
	std::vector<uint64_t> down, up; // bytes per second
};

class Recent {
public:
	explicit Recent(size_t capacity = recent_samples) : capacity_(capacity) {}

	void add(std::time_t time, const std::vector<qv::Host> &hosts);

	Series total() const;
	// The host's samples over the window; 0 where it was not in the table.
	Series host(const std::string &mac) const;

private:
	struct Rates {
		uint32_t down = 0, up = 0;
	};
	size_t capacity_;
	std::deque<std::time_t> times_;
	std::deque<uint64_t> total_down_, total_up_;
	// Per host, one slot per sample of the window, oldest first. A host that
	// has left the table is dropped once its samples are all out of the
	// window.
	struct Track {
		std::deque<Rates> rates;
		size_t last_seen = 0; // samples since it was last in the table
	};
	std::unordered_map<std::string, Track> hosts_;
	// Each host of the last reading in hosts_, by its place in the reading:
	// the listing keeps its order, so a host is found with one comparison
	// (checked; a search when it fails). Cleared whenever a host leaves.
	std::vector<std::pair<const std::string, Track> *> places_;
};

} // namespace serve
