/*
 * Turns hosts and groups of hosts into JSON or CSV text. The names in export_fields label the
 * indented JSON and the CSV header by position, while host_json and csv_row spell out the same
 * order by hand, so a changed field has to be changed in each of them together. Groups reuse the
 * per-host writers: group_json nests host_json's objects, and groups_csv passes csv_row a group
 * name for an extra first column.
 */
#include "export.h"

#include <charconv>

#include "host_groups.h"
#include "mac.h"

namespace qv {

// The position of a name matters: hosts_json looks up its line starts by number (0 to 5 for the
// first fields, 6 to 14 for the run of numbers, 15 for private), and its key array has exactly 16
// slots, one for each name here. A name added without a larger array would be written past its
// end.
const std::vector<const char *> export_fields = {
	"mac",		"name",	       "ipv4",	       "ifname",   "is_ap",   "assoc",
	"online_timer", "ageing_timer", "rx_bytes",    "tx_bytes", "rx_rate", "tx_rate",
	"max_rx_rate",	"max_tx_rate",	"idle_seconds", "private",
};

// An ordered_json keeps keys in the order they are first assigned, so the order of these
// statements is the order in the output. It has to match what hosts_json writes by hand, or the
// one-line and the indented form would differ.
nlohmann::ordered_json host_json(const Host &h)
{
	const ListingRow &r = h.row;
	nlohmann::ordered_json j;
	j["mac"] = r.mac;
	j["name"] = h.name ? nlohmann::ordered_json(*h.name) : nullptr;
	j["ipv4"] = h.ipv4 ? nlohmann::ordered_json(*h.ipv4) : nullptr;
	if (h.ipv6 && !h.ipv6->empty())
		j["ipv6"] = *h.ipv6;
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
	j["private"] = is_private_mac(r.mac);
	return j;
}

namespace {

// The largest 64-bit value has 20 digits, so the buffer cannot be too small and the error code can
// be ignored. to_chars writes no terminating zero, hence the append up to end.
void put_uint(std::string &out, uint64_t v)
{
	char buf[24];
	// 32-bit conversion where it suffices: the gateway's CPU has no 64-bit
	// division.
	auto [end, ec] = v <= UINT32_MAX ? std::to_chars(buf, buf + sizeof buf, uint32_t(v))
					 : std::to_chars(buf, buf + sizeof buf, v);
	(void)ec;
	out.append(buf, end);
}

void put_int(std::string &out, int64_t v)
{
	char buf[24];
	auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
	(void)ec;
	out.append(buf, end);
}

// A JSON string as nlohmann::json writes it; plain ASCII (every MAC and
// almost every name) without it.
void put_string(std::string &out, std::string_view s)
{
	// The bytes are read as unsigned, so that those of a UTF-8 sequence (0x80 and up) count as
	// large values and not as negative ones. The first byte outside plain ASCII, or one that needs
	// escaping, hands the whole string to the library, whose replace handler substitutes invalid
	// UTF-8 where the default would throw.
	for (unsigned char c : s) {
		if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
			out += nlohmann::ordered_json(std::string(s))
				       .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
			return;
		}
	}
	out += '"';
	out += s;
	out += '"';
}

void put_optional(std::string &out, const std::optional<std::string> &s)
{
	if (s)
		put_string(out, *s);
	else
		out += "null";
}

} // namespace

// A negative indent goes through host_json and the library, any other through the writer below.
// Both have to give the same fields, null rules and ipv6 condition.
std::string hosts_json(const std::vector<Host> &hosts, int indent)
{
	if (indent < 0) {
		auto a = nlohmann::ordered_json::array();
		for (const auto &h : hosts)
			a.push_back(host_json(h));
		return a.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
	}
	// Written directly, in the layout of nlohmann::json's dump(indent): a
	// listing of thousands of hosts is built an order of magnitude faster
	// than through a document of json values, which matters on a gateway.
	if (hosts.empty())
		return "[]\n";
	const std::string in1(indent, ' ');
	// Each field's line start, built once: "    \"rx_bytes\": ".
	std::string key[16];
	for (size_t f = 0; f < export_fields.size(); f++)
		key[f] = std::string(2 * indent, ' ') + '"' + export_fields[f] + "\": ";
	const std::string open = in1 + "{\n", close = in1 + "},\n";
	// The addresses of the ipv6 array one level deeper than the keys.
	const std::string key_indent(2 * indent, ' '), in3(3 * indent, ' ');
	const std::string ipv6_key = key_indent + "\"ipv6\": ";
	std::string out;
	// An estimate that saves reallocations, not a limit: with indent 2 it is 300 + 64 = 364 bytes
	// a host, and longer hosts just make the string grow.
	out.reserve(hosts.size() * (300 + 32 * indent));
	out += "[\n";
	for (size_t i = 0; i < hosts.size(); i++) {
		const Host &h = hosts[i];
		const ListingRow &r = h.row;
		out += open;
		out += key[0];
		put_string(out, r.mac);
		out += ",\n";
		out += key[1];
		put_optional(out, h.name);
		out += ",\n";
		out += key[2];
		put_optional(out, h.ipv4);
		out += ",\n";
		if (h.ipv6 && !h.ipv6->empty()) {
			out += ipv6_key;
			// The first address opens the array and later ones are preceded by a comma. The
			// condition above rules out an empty list, which would otherwise get a closing bracket
			// without an opening one.
			for (size_t a = 0; a < h.ipv6->size(); a++) {
				out += a ? ",\n" : "[\n";
				out += in3;
				put_string(out, (*h.ipv6)[a]);
			}
			out += '\n';
			out += key_indent;
			out += "],\n";
		}
		out += key[3];
		put_string(out, r.ifname);
		out += ",\n";
		out += key[4];
		put_int(out, r.is_ap);
		out += ",\n";
		out += key[5];
		put_int(out, r.assoc);
		// These stand in the order of export_fields from online_timer to idle_seconds: nums[0]
		// goes with key[6], nums[8] with key[14]. The array's element type widens them all to 64
		// bits for put_uint.
		const uint64_t nums[] = {r.online_timer, r.ageing_timer, r.rx_bytes,	r.tx_bytes,
					 r.rx_rate,	 r.tx_rate,	 r.max_rx_rate, r.max_tx_rate,
					 h.idle_seconds()};
		for (size_t f = 0; f < std::size(nums); f++) {
			out += ",\n";
			out += key[6 + f];
			put_uint(out, nums[f]);
		}
		out += ",\n";
		out += key[15];
		out += is_private_mac(r.mac) ? "true" : "false";
		out += '\n';
		// JSON allows no comma after the last element. With indent 2, close is five characters, "
		// },\n"; the last host gets the first three, and the line feed is put back below.
		out.append(close, 0, i + 1 < hosts.size() ? close.size() : close.size() - 2);
		if (i + 1 == hosts.size())
			out += '\n';
	}
	out += "]\n";
	return out;
}

namespace {

// A spreadsheet takes a cell that begins with one of these as a formula
// (OWASP's list): quoting does not stop it, a leading apostrophe does.
bool formula_start(std::string_view v)
{
	return !v.empty() && std::string_view("=+-@\t\r").find(v[0]) != std::string_view::npos;
}

// text: a cell of outside text (a name, an interface), not one of our
// numbers, whose minus sign is a sign.
void csv_field(std::string &out, std::string_view v, bool text)
{
	// A formula start is reason enough to quote, even without a comma or quote in the cell. Inner
	// quotes are doubled: the text =a"b becomes "'=a""b".
	bool formula = text && formula_start(v);
	if (!formula && v.find_first_of(",\"\r\n") == std::string_view::npos) {
		out += v;
		return;
	}
	out += '"';
	if (formula)
		out += '\'';
	for (char c : v) {
		if (c == '"')
			out += '"';
		out += c;
	}
	out += '"';
}

} // namespace

namespace {

// group has to agree with what csv_row is given for the rows, otherwise the header and the rows
// differ by one column.
void csv_header(std::string &out, bool group)
{
	if (group)
		out += "group,";
	for (size_t i = 0; i < export_fields.size(); i++) {
		if (i)
			out += ',';
		out += export_fields[i];
	}
	out += "\r\n";
}

// A null group leaves the column out; a pointer to an empty string keeps it, with an empty cell.
void csv_row(std::string &out, const Host &h, const std::string *group)
{
	const ListingRow &r = h.row;
	if (group) {
		csv_field(out, *group, true);
		out += ',';
	}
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
		is_private_mac(r.mac) ? "1" : "0",
	};
	for (size_t i = 0; i < std::size(cells); i++) {
		if (i)
			out += ',';
		// Cells 0 to 3 (mac, name, ipv4, ifname) are text and get the formula guard. Moving a text
		// column beyond them means moving this limit too.
		csv_field(out, cells[i], i < 4);
	}
	out += "\r\n";
}

} // namespace

std::string hosts_csv(const std::vector<Host> &hosts)
{
	std::string out;
	csv_header(out, false);
	for (const auto &h : hosts)
		csv_row(out, h, nullptr);
	return out;
}

std::string groups_csv(const std::vector<HostGroup> &groups)
{
	std::string out;
	csv_header(out, true);
	// Stands for the group of a host in none: its row still needs the first column, which a null
	// pointer would drop, shifting every other cell.
	static const std::string none;
	for (const HostGroup &g : groups)
		for (const Host &h : g.members)
			csv_row(out, h, g.group ? &*g.group : &none);
	return out;
}

// The figures are taken from g.total as it stands and not added up here, so total has to be up to
// date with members.
nlohmann::ordered_json group_json(const HostGroup &g)
{
	nlohmann::ordered_json j;
	j["group"] = g.group ? nlohmann::ordered_json(*g.group) : nullptr;
	j["hosts"] = g.members.size();
	j["rx_bytes"] = g.total.row.rx_bytes;
	j["tx_bytes"] = g.total.row.tx_bytes;
	j["rx_rate"] = g.total.row.rx_rate;
	j["tx_rate"] = g.total.row.tx_rate;
	auto members = nlohmann::ordered_json::array();
	for (const Host &h : g.members)
		members.push_back(host_json(h));
	j["members"] = std::move(members);
	return j;
}

std::string groups_json(const std::vector<HostGroup> &groups, int indent)
{
	auto a = nlohmann::ordered_json::array();
	for (const HostGroup &g : groups)
		a.push_back(group_json(g));
	return a.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace qv
