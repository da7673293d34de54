// Reading the listing back: twelve blank-separated values a line, under the
// header whose first name is "mac:".
#include "listing.h"

#include <sstream>

#include "script.h"

namespace sim {
namespace {

template <typename T> T field(const std::string &word, int line)
{
	uint64_t v;
	bool neg = !word.empty() && word[0] == '-';
	if (!parse_number(neg ? word.substr(1) : word, v))
		throw ScriptError("listing line " + std::to_string(line) + ": bad number '" + word +
				  "'");
	return static_cast<T>(neg ? 0 - v : v);
}

} // namespace

std::vector<ListingRow> parse_listing(const std::string &text)
{
	std::istringstream in(text);
	std::string line;
	std::vector<ListingRow> rows;

	if (!std::getline(in, line) || line.rfind("mac:", 0) != 0)
		throw ScriptError("the listing has no header line");
	for (int n = 2; std::getline(in, line); n++) {
		std::istringstream words(line);
		std::vector<std::string> w;
		for (std::string s; words >> s;)
			w.push_back(s);
		if (w.size() != 12)
			throw ScriptError("listing line " + std::to_string(n) + ": " +
					  std::to_string(w.size()) + " values, not 12");
		ListingRow r;
		r.mac = w[0];
		r.ifname = w[1];
		r.is_ap = field<int32_t>(w[2], n);
		r.assoc = field<int32_t>(w[3], n);
		r.online_timer = field<uint64_t>(w[4], n);
		r.ageing_timer = field<uint32_t>(w[5], n);
		r.rx_bytes = field<uint64_t>(w[6], n);
		r.tx_bytes = field<uint64_t>(w[7], n);
		r.rx_rate = field<uint32_t>(w[8], n);
		r.tx_rate = field<uint32_t>(w[9], n);
		r.max_rx_rate = field<uint32_t>(w[10], n);
		r.max_tx_rate = field<uint32_t>(w[11], n);
		rows.push_back(r);
	}
	return rows;
}

} // namespace sim
