// Commands on files as a user process sees them: user, stat, cat, write.
#include <cstdio>
#include <ostream>

#include "hosted/files.h"
#include "script.h"

namespace sim {
namespace {

constexpr uint64_t default_chunk = 65536;
constexpr uint64_t max_chunk = uint64_t{1} << 24; // a read buffer the sim can afford
constexpr uint64_t fault_count = 17; // a MAC address without a line feed

void cmd_user(Args &a, std::ostream &)
{
	if (a.accept("root"))
		hosted::set_user(hosted::User::root);
	else if (a.accept("nobody"))
		hosted::set_user(hosted::User::nobody);
	else
		throw ScriptError("user: expected 'root' or 'nobody'");
	a.done();
}

void cmd_stat(Args &a, std::ostream &out)
{
	std::string path = a.word("PATH");
	a.done();
	umode_t mode;
	if (!hosted::vfs_stat(path, &mode)) {
		out << path << " absent\n";
		return;
	}
	char octal[8];
	std::snprintf(octal, sizeof(octal), "%04o", mode & 07777u);
	out << path << " " << octal << "\n";
}

void cmd_cat(Args &a, std::ostream &out)
{
	std::string path = a.word("PATH");
	uint64_t chunk = default_chunk;
	if (a.accept("chunk")) {
		chunk = a.number("chunk size", max_chunk);
		if (chunk == 0)
			throw ScriptError("cat: chunk size must be at least 1");
	}
	a.done();

	int fd = hosted::vfs_open(path, hosted::OpenFor::read);
	if (fd < 0) {
		out << "cat: " << path << ": " << fd << "\n";
		return;
	}
	hosted::UserBuffer buf(chunk);
	for (;;) {
		ssize_t n = hosted::vfs_read(fd, buf.ptr(), chunk);
		if (n < 0)
			out << "cat: " << path << ": " << n << "\n";
		if (n <= 0)
			break;
		out.write(buf.ptr(), n);
	}
	hosted::vfs_close(fd);
}

// Opens PATH for writing, writes count bytes from buf, closes it.
void write_from(const std::string &path, hosted::UserBuffer &buf, uint64_t count,
		std::ostream &out)
{
	int fd = hosted::vfs_open(path, hosted::OpenFor::write);
	if (fd < 0) {
		out << "write: " << fd << "\n";
		return;
	}
	out << "write: " << hosted::vfs_write(fd, buf.ptr(), count) << "\n";
	hosted::vfs_close(fd);
}

void cmd_write(Args &a, std::ostream &out)
{
	std::string path = a.word("PATH");
	bool fault = a.accept("fault");
	std::string text;
	if (!fault)
		text = a.text("TEXT");
	uint64_t count = fault ? fault_count : text.size();
	if (a.accept("count"))
		count = a.number("count", SIZE_MAX);
	a.done();

	// Nothing past the end of the text can be read.
	if (fault) {
		hosted::UserBuffer buf = hosted::UserBuffer::unmapped();
		write_from(path, buf, count, out);
	} else {
		hosted::UserBuffer buf(text);
		write_from(path, buf, count, out);
	}
}

CommandRegistrar r_user("user", cmd_user);
CommandRegistrar r_stat("stat", cmd_stat);
CommandRegistrar r_cat("cat", cmd_cat);
CommandRegistrar r_write("write", cmd_write);

} // namespace
} // namespace sim
