#include "export.h"

namespace qv {

const std::vector<const char *> export_fields = {
	"mac",		"name",	       "ipv4",	       "ifname",   "is_ap",   "assoc",
	"online_timer", "ageing_timer", "rx_bytes",    "tx_bytes", "rx_rate", "tx_rate",
	"max_rx_rate",	"max_tx_rate",	"idle_seconds",
};

nlohmann::ordered_json host_json(const Host &h)
{
	const ListingRow &r = h.row;
	nlohmann::ordered_json j;
	j["mac"] = r.mac;
	j["name"] = h.name ? nlohmann::ordered_json(*h.name) : nullptr;
	j["ipv4"] = h.ipv4 ? nlohmann::ordered_json(*h.ipv4) : nullptr;
	j["ifname"] = r.ifname;
	j["is_ap"] = r.is_ap;
	j["assoc"] = r.assoc;
	j["online_timer"] = r.online_timer;
	j["ageing_timer"] = r.ageing_timer;
	j["rx_bytes"] = r.rx_bytes;
	j["tx_bytes"] = r.tx_bytes;
	j["rx_rate"] = r.rx_rate;
	j["tx_rate"] = r.tx_rate;
	j["max_rx_rate"] = r.max_rx_rate;
	j["max_tx_rate"] = r.max_tx_rate;
	j["idle_seconds"] = h.idle_seconds();
	return j;
}

std::string hosts_json(const std::vector<Host> &hosts, int indent)
{
	auto a = nlohmann::ordered_json::array();
	for (const auto &h : hosts)
		a.push_back(host_json(h));
	// Names are sanitised already; an interface name is the kernel's. Any
	// byte that is still not UTF-8 becomes U+FFFD rather than an exception.
	return a.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

void csv_field(std::string &out, std::string_view v)
{
	if (v.find_first_of(",\"\r\n") == std::string_view::npos) {
		out += v;
		return;
	}
	out += '"';
	for (char c : v) {
		if (c == '"')
			out += '"';
		out += c;
	}
	out += '"';
}

} // namespace

std::string hosts_csv(const std::vector<Host> &hosts)
{
	std::string out;
	for (size_t i = 0; i < export_fields.size(); i++) {
		if (i)
			out += ',';
		out += export_fields[i];
	}
	out += "\r\n";
	for (const auto &h : hosts) {
		const ListingRow &r = h.row;
		std::string cells[] = {
			r.mac,
			h.name.value_or(""),
			h.ipv4.value_or(""),
			r.ifname,
			std::to_string(r.is_ap),
			std::to_string(r.assoc),
			std::to_string(r.online_timer),
			std::to_string(r.ageing_timer),
			std::to_string(r.rx_bytes),
			std::to_string(r.tx_bytes),
			std::to_string(r.rx_rate),
			std::to_string(r.tx_rate),
			std::to_string(r.max_rx_rate),
			std::to_string(r.max_tx_rate),
			std::to_string(h.idle_seconds()),
		};
		for (size_t i = 0; i < std::size(cells); i++) {
			if (i)
				out += ',';
			csv_field(out, cells[i]);
		}
		out += "\r\n";
	}
	return out;
}

} // namespace qv
