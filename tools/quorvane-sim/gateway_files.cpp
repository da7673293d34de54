// The neighbour table and lease file formats, and atomic replacement of files.
#include "gateway_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "script.h"

namespace sim {

std::string arp_table(const std::vector<ArpEntry> &entries)
{
	// The kernel's own layout: fixed-width columns, hardware type 0x1
	// (Ethernet), no mask.
	std::string s =
		"IP address       HW type     Flags       HW address            Mask     Device\n";
	for (const auto &e : entries) {
		char line[128];
		std::snprintf(line, sizeof(line), "%-16s 0x%-10x0x%-10x%-17s     *        %s\n",
			      e.ip.c_str(), 1u, e.flags, e.mac.c_str(), e.device.c_str());
		s += line;
	}
	return s;
}

std::string ip_neigh_table(const std::vector<Neighbour6> &entries)
{
	std::string s;
	for (const auto &e : entries) {
		s += e.ip + " dev br-lan ";
		if (!e.mac.empty())
			s += "lladdr " + e.mac + " ";
		s += e.state + "\n";
	}
	return s;
}

std::string lease_file(const std::vector<Lease> &leases)
{
	std::string s;
	for (const auto &l : leases)
		s += std::to_string(l.expiry) + " " + l.mac + " " + l.ip + " " + l.name + " " +
		     l.client_id + "\n";
	return s;
}

namespace {

[[noreturn]] void fail(const std::string &what, int err)
{
	throw ScriptError(what + ": " + std::strerror(err));
}

// A file created in the folder, removed again unless it was renamed.
class TempFile {
public:
	explicit TempFile(const std::string &dir, const std::string &name)
	{
		std::string pattern = dir + "/." + name + ".XXXXXX";
		path_.assign(pattern.begin(), pattern.end());
		path_.push_back('\0');
		fd_ = mkstemp(path_.data());
		if (fd_ < 0)
			fail("--export: cannot create a file in '" + dir + "'", errno);
	}
	~TempFile()
	{
		if (fd_ >= 0)
			close(fd_);
		if (!renamed_)
			unlink(path_.data());
	}
	TempFile(const TempFile &) = delete;
	TempFile &operator=(const TempFile &) = delete;

	void write_all(const std::string &text)
	{
		// Readable by every user, as the gateway's own files are.
		if (fchmod(fd_, 0644) != 0)
			fail("--export: " + std::string(path_.data()), errno);
		for (size_t done = 0; done < text.size();) {
			ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0)
				fail("--export: cannot write '" + std::string(path_.data()) + "'",
				     errno);
			done += size_t(n);
		}
		int fd = fd_;
		fd_ = -1;
		if (close(fd) != 0)
			fail("--export: cannot write '" + std::string(path_.data()) + "'", errno);
	}

	void rename_to(const std::string &target)
	{
		if (std::rename(path_.data(), target.c_str()) != 0)
			fail("--export: cannot replace '" + target + "'", errno);
		renamed_ = true;
	}

private:
	std::vector<char> path_;
	int fd_ = -1;
	bool renamed_ = false;
};

} // namespace

ExportDir::ExportDir(const std::string &path) : path_(path)
{
	struct stat st;
	if (path_.empty())
		throw ScriptError("--export needs a folder");
	if (stat(path_.c_str(), &st) != 0)
		fail("--export '" + path_ + "'", errno);
	if (!S_ISDIR(st.st_mode))
		fail("--export '" + path_ + "'", ENOTDIR);
	// The one sure test of "can write here" is writing here.
	TempFile probe(path_, "probe");
}

void ExportDir::write(const std::string &name, const std::string &text) const
{
	TempFile f(path_, name);
	f.write_all(text);
	f.rename_to(path_ + "/" + name);
}

} // namespace sim
