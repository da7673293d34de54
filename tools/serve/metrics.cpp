#include "metrics.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"
#include "units.h"

namespace serve {

const char *const metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// The text gathered in a small buffer and appended to the string a few
// thousand bytes at a time: appending each piece of a sample separately
// costs more than formatting it.
class Writer {
public:
	explicit Writer(std::string &out) : out_(out) {}
	~Writer() { flush(); }
	Writer(const Writer &) = delete;
	Writer &operator=(const Writer &) = delete;

	void put(std::string_view s)
	{
		if (s.empty())
			return; // its data() may be null, which memcpy must not get
		if (s.size() > sizeof buf_ - n_) {
			flush();
			if (s.size() > sizeof buf_) {
				out_.append(s);
				return;
			}
		}
		std::memcpy(buf_ + n_, s.data(), s.size());
		n_ += s.size();
	}
	void put(char c)
	{
		if (n_ == sizeof buf_)
			flush();
		buf_[n_++] = c;
	}
	void number(uint64_t v)
	{
		if (sizeof buf_ - n_ < 20)
			flush();
		n_ = size_t(qv::format_uint(buf_ + n_, v) - buf_);
	}
	// value with backslash, double quote and line feed escaped
	void escaped(std::string_view value)
	{
		size_t done = 0;
		for (size_t i = 0; i < value.size(); ++i) {
			char c = value[i];
			if (c != '\\' && c != '"' && c != '\n')
				continue;
			put(value.substr(done, i - done));
			put('\\');
			put(c == '\n' ? 'n' : c);
			done = i + 1;
		}
		put(value.substr(done));
	}
	void flush()
	{
		out_.append(buf_, n_);
		n_ = 0;
	}

private:
	std::string &out_;
	char buf_[4096];
	size_t n_ = 0;
};

void family(Writer &out, std::string_view name, const char *type, const char *help)
{
	out.put("# HELP ");
	out.put(name);
	out.put(' ');
	out.put(help);
	out.put("\n# TYPE ");
	out.put(name);
	out.put(' ');
	out.put(type);
	out.put('\n');
}

void label(Writer &out, std::string_view name, std::string_view value)
{
	out.put(name);
	out.put("=\"");
	out.escaped(value);
	out.put('"');
}

// The label part of every host's samples, {mac="..."} and a blank, made
// once per host for all families: the labels end to end, and where each
// one ends.
struct MacLabels {
	std::string text;
	std::vector<size_t> ends;

	std::string_view operator[](size_t i) const
	{
		size_t from = i ? ends[i - 1] : 0;
		return std::string_view(text).substr(from, ends[i] - from);
	}
};

// One sample per host: NAME{mac="..."} VALUE.
template <typename Value>
void per_host(Writer &out, const std::vector<qv::Host> &hosts, const MacLabels &labels,
	      std::string_view name, const char *type, const char *help, Value value)
{
	family(out, name, type, help);
	for (size_t i = 0; i < hosts.size(); ++i) {
		out.put(name);
		out.put(labels[i]);
		out.number(value(hosts[i]));
		out.put('\n');
	}
}

// The module's own figures: its count (which may differ from the listing's
// lines, being read a moment apart), its cap and what it could not learn.
void table_figures(Writer &out, const qv::TableStats &s)
{
	struct Figure {
		const char *name, *type, *help;
		uint64_t value;
	} figures[] = {
		{"quorvane_table_hosts", "gauge", "Records in the module's host table.", s.hosts},
		{"quorvane_table_max_hosts", "gauge",
		 "The most records the host table takes (0: no cap).", s.max_hosts},
		{"quorvane_table_refused_total", "counter",
		 "Frames from a new MAC not learned because the host table was full.", s.refused},
		{"quorvane_table_no_memory_total", "counter",
		 "Host records that could not be allocated.", s.no_memory},
		{"quorvane_arp_miss_total", "counter",
		 "Packets to the LAN whose destination had no ARP entry.", s.arp_miss},
		{"quorvane_log_suppressed_total", "counter",
		 "Log lines of the packet path dropped by the kernel's rate limit.", s.log_suppressed},
	};
	for (const Figure &f : figures) {
		family(out, f.name, f.type, f.help);
		out.put(f.name);
		out.put(' ');
		out.number(f.value);
		out.put('\n');
	}
}

// One series per host and IPv6 address, at most qv::max_ipv6_per_host a
// host; the family is left out when there are none (no neighbour table: the
// exposition of a gateway without IPv6).
void ipv6_info(Writer &out, const std::vector<qv::Host> &hosts, const MacLabels &labels)
{
	bool any = false;
	for (size_t i = 0; i < hosts.size(); ++i) {
		if (!hosts[i].ipv6)
			continue;
		for (const std::string &a : *hosts[i].ipv6) {
			if (!any)
				family(out, "quorvane_host_ipv6_info", "gauge",
				       "An IPv6 address of a LAN host, from the gateway's neighbour table.");
			any = true;
			std::string_view l = labels[i]; // {mac="..."} and a blank
			out.put("quorvane_host_ipv6_info");
			out.put(l.substr(0, l.size() - 2));
			label(out, ",ipv6", a);
			out.put("} 1\n");
		}
	}
}

} // namespace

std::string label_escape(std::string_view value)
{
	std::string out;
	Writer(out).escaped(value);
	return out;
}

std::string metrics_text(const std::vector<qv::Host> &hosts, bool up, const qv::TableStats *stats)
{
	std::string out;
	metrics_text(out, hosts, up, stats);
	return out;
}

void metrics_text(std::string &text, const std::vector<qv::Host> &hosts, bool up,
		  const qv::TableStats *stats)
{
	text.clear();
	text.reserve(1024 + hosts.size() * 700);
	Writer out(text);
	family(out, "quorvane_up", "gauge", "Whether the host listing could be read (1) or not (0).");
	out.put(up ? "quorvane_up 1\n" : "quorvane_up 0\n");
	if (!up)
		return;

	family(out, "quorvane_hosts", "gauge", "LAN hosts in the table.");
	out.put("quorvane_hosts ");
	out.number(hosts.size());
	out.put('\n');
	if (stats)
		table_figures(out, *stats);

	family(out, "quorvane_host_info", "gauge",
	       "Names of a LAN host: IPv4 address, host name, interface, behind a wireless "
	       "access port (1) or not (0).");
	MacLabels labels;
	labels.text.reserve(hosts.size() * 26);
	labels.ends.reserve(hosts.size());
	for (const qv::Host &h : hosts) {
		size_t from = labels.text.size();
		{
			Writer l(labels.text);
			label(l, "{mac", h.row.mac);
			l.put("} ");
		}
		labels.ends.push_back(labels.text.size());
		out.put("quorvane_host_info");
		// the label without its closing "} "
		out.put(std::string_view(labels.text).substr(from, labels.text.size() - from - 2));
		label(out, ",ipv4", h.ipv4 ? std::string_view(*h.ipv4) : std::string_view());
		label(out, ",name", h.name ? std::string_view(*h.name) : std::string_view());
		label(out, ",ifname", h.row.ifname);
		out.put(",is_ap=\"");
		if (h.row.is_ap < 0)
			out.put('-');
		out.number(h.row.is_ap < 0 ? 0 - uint64_t(h.row.is_ap) : uint64_t(h.row.is_ap));
		out.put("\"} 1\n");
	}

	ipv6_info(out, hosts, labels);

	using H = const qv::Host &;
	per_host(out, hosts, labels, "quorvane_host_download_bytes_total", "counter",
		 "Bytes sent to the host through the LAN bridge (its download).",
		 [](H h) { return h.row.rx_bytes; });
	per_host(out, hosts, labels, "quorvane_host_upload_bytes_total", "counter",
		 "Bytes received from the host on the LAN bridge (its upload).",
		 [](H h) { return h.row.tx_bytes; });
	per_host(out, hosts, labels, "quorvane_host_download_rate_bytes_per_second", "gauge",
		 "Download rate over the module's last 2-second period.",
		 [](H h) { return h.row.rx_rate; });
	per_host(out, hosts, labels, "quorvane_host_upload_rate_bytes_per_second", "gauge",
		 "Upload rate over the module's last 2-second period.",
		 [](H h) { return h.row.tx_rate; });
	per_host(out, hosts, labels, "quorvane_host_download_peak_bytes_per_second", "gauge",
		 "Highest 2-second download rate since the host was learned.",
		 [](H h) { return h.row.max_rx_rate; });
	per_host(out, hosts, labels, "quorvane_host_upload_peak_bytes_per_second", "gauge",
		 "Highest 2-second upload rate since the host was learned.",
		 [](H h) { return h.row.max_tx_rate; });
	per_host(out, hosts, labels, "quorvane_host_online_seconds", "gauge",
		 "Time since the host was learned.", [](H h) { return h.row.online_timer; });
	per_host(out, hosts, labels, "quorvane_host_idle_periods", "gauge",
		 "Consecutive 2-second periods in which the host sent nothing.",
		 [](H h) { return h.row.ageing_timer; });
}

void write_textfile(const std::string &dir, const std::string &text)
{
	std::string final_path = dir + "/quorvane.prom";
	// node_exporter reads only *.prom files, so the temporary name is not
	// seen. It is a new file of a random name (O_EXCL): a name planted in
	// the directory, a link to another file say, is never written through.
	std::string tmp = dir + "/.quorvane.prom.XXXXXX";
	qv::UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
	if (!fd) {
		int e = errno;
		throw std::runtime_error("cannot write " + final_path + ": " + std::strerror(e));
	}
	auto fail = [&](const char *what) {
		int e = errno;
		unlink(tmp.c_str());
		throw std::runtime_error(std::string(what) + " " + final_path + ": " + std::strerror(e));
	};
	// the collector runs as another user: readable by all, as before
	if (fchmod(fd.get(), 0644) != 0)
		fail("cannot write");
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			fail("cannot write");
		done += (size_t)n;
	}
	if (fsync(fd.get()) != 0 || fd.close() != 0)
		fail("cannot write");
	if (rename(tmp.c_str(), final_path.c_str()) != 0)
		fail("cannot rename into");
}

} // namespace serve
