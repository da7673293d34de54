// The listing parser on any text. A text it refuses must be refused with one
// line that may be shown; a text it accepts is read again here, line by line
// and word by word, apart from the parser: one row per line after the
// header, no MAC twice, the MAC as written, every number printed back exactly as it was
// written (the module writes plain decimals, so any other spelling is a
// misreading), the interface name shown as its bytes; and the rows go
// through CSV and back.
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/shown_text.h"
#include "hosts.h"
#include "listing.h"

namespace {

using qvfuzz::fail;

std::vector<std::string_view> words(std::string_view line)
{
	std::vector<std::string_view> w;
	size_t i = 0;
	while (i < line.size()) {
		if (line[i] == ' ') {
			i++;
			continue;
		}
		size_t end = line.find(' ', i);
		if (end == std::string_view::npos)
			end = line.size();
		w.push_back(line.substr(i, end - i));
		i = end;
	}
	return w;
}

template <typename T> void same(std::string_view word, T value)
{
	char buf[24];
	auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
	if (std::string_view(buf, size_t(end - buf)) != word)
		fail("a number read as something else", word);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::string_view text(reinterpret_cast<const char *>(data), size);
	std::vector<qv::ListingRow> rows;
	try {
		rows = qv::parse_listing(text);
	} catch (const qv::ListingError &e) {
		std::string_view what = e.what();
		qvfuzz::check_shown(what);
		if (e.line() < 1 || what.rfind("line " + std::to_string(e.line()) + " of the listing: ", 0))
			fail("an error that does not name its line", what);
		return 0;
	}
	std::vector<std::string_view> lines;
	for (size_t at = text.find('\n'); at != std::string_view::npos && at + 1 < text.size();) {
		size_t eol = text.find('\n', at + 1);
		if (eol == std::string_view::npos)
			fail("a last line without a line feed accepted", text.substr(at + 1));
		lines.push_back(text.substr(at + 1, eol - at - 1));
		at = eol;
	}
	if (lines.size() != rows.size())
		fail("rows that are not the lines", text);
	std::set<std::string> macs;
	for (const qv::ListingRow &r : rows)
		if (!macs.insert(r.mac).second)
			fail("a MAC listed twice accepted", r.mac);
	std::vector<qv::Host> hosts;
	for (size_t i = 0; i < rows.size(); i++) {
		const qv::ListingRow &r = rows[i];
		auto w = words(lines[i]);
		if (w.size() != 12)
			fail("a line of other than 12 words accepted", lines[i]);
		if (w[0] != r.mac)
			fail("a MAC read as another", lines[i]);
		qvfuzz::check_shown_as(w[1], r.ifname, qv::max_ifname_chars);
		same(w[2], r.is_ap);
		same(w[3], r.assoc);
		same(w[4], r.online_timer);
		same(w[5], r.ageing_timer);
		same(w[6], r.rx_bytes);
		same(w[7], r.tx_bytes);
		same(w[8], r.rx_rate);
		same(w[9], r.tx_rate);
		same(w[10], r.max_rx_rate);
		same(w[11], r.max_tx_rate);
		qv::Host h;
		h.row = r;
		hosts.push_back(std::move(h));
	}
	qvfuzz::check_outputs(hosts);
	return 0;
}
