#include "metrics.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace serve {

const char *const metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

std::string label_escape(std::string_view value)
{
	std::string out;
	out.reserve(value.size());
	for (char c : value) {
		if (c == '\\')
			out += "\\\\";
		else if (c == '"')
			out += "\\\"";
		else if (c == '\n')
			out += "\\n";
		else
			out += c;
	}
	return out;
}

namespace {

void family(std::string &out, const char *name, const char *type, const char *help)
{
	out += "# HELP ";
	out += name;
	out += ' ';
	out += help;
	out += "\n# TYPE ";
	out += name;
	out += ' ';
	out += type;
	out += '\n';
}

template <typename Int> void number(std::string &out, Int v)
{
	char buf[24];
	auto r = std::to_chars(buf, buf + sizeof buf, v);
	out.append(buf, r.ptr);
}

// One sample per host: NAME{mac="..."} VALUE, the label part made once per
// host for every family.
template <typename Value>
void per_host(std::string &out, const std::vector<qv::Host> &hosts,
	      const std::vector<std::string> &labels, const char *name, const char *type,
	      const char *help, Value value)
{
	family(out, name, type, help);
	for (size_t i = 0; i < hosts.size(); ++i) {
		out += name;
		out += labels[i];
		number(out, value(hosts[i]));
		out += '\n';
	}
}

void label(std::string &out, const char *name, std::string_view value)
{
	out += name;
	out += "=\"";
	out += label_escape(value);
	out += '"';
}

} // namespace

std::string metrics_text(const std::vector<qv::Host> &hosts, bool up)
{
	std::string out;
	out.reserve(1024 + hosts.size() * 700);
	family(out, "quorvane_up", "gauge", "Whether the host listing could be read (1) or not (0).");
	out += up ? "quorvane_up 1\n" : "quorvane_up 0\n";
	if (!up)
		return out;

	family(out, "quorvane_hosts", "gauge", "LAN hosts in the table.");
	out += "quorvane_hosts ";
	number(out, hosts.size());
	out += '\n';

	family(out, "quorvane_host_info", "gauge",
	       "Names of a LAN host: IPv4 address, host name, interface, behind a wireless "
	       "access port (1) or not (0).");
	std::vector<std::string> labels;
	labels.reserve(hosts.size());
	for (const qv::Host &h : hosts) {
		std::string mac;
		label(mac, "{mac", h.row.mac);
		labels.push_back(mac + "} ");
		out += "quorvane_host_info";
		out += mac;
		label(out, ",ipv4", h.ipv4.value_or(""));
		label(out, ",name", h.name.value_or(""));
		label(out, ",ifname", h.row.ifname);
		out += ",is_ap=\"";
		number(out, h.row.is_ap);
		out += "\"} 1\n";
	}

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
	return out;
}

void write_textfile(const std::string &dir, const std::string &text)
{
	std::string final_path = dir + "/quorvane.prom";
	// node_exporter reads only *.prom files, so the temporary name is not seen.
	std::string tmp = dir + "/.quorvane.prom." + std::to_string(getpid());
	auto fail = [&](const char *what) {
		int e = errno;
		unlink(tmp.c_str());
		throw std::runtime_error(std::string(what) + " " + final_path + ": " + std::strerror(e));
	};
	int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		int e = errno;
		throw std::runtime_error("cannot write " + final_path + ": " + std::strerror(e));
	}
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			int e = errno;
			close(fd);
			errno = e;
			fail("cannot write");
		}
		done += (size_t)n;
	}
	if (fsync(fd) != 0 || close(fd) != 0)
		fail("cannot write");
	if (rename(tmp.c_str(), final_path.c_str()) != 0)
		fail("cannot rename into");
}

} // namespace serve
