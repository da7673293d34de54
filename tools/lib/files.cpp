#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "unique_fd.h"

namespace qv {

std::string FileError::text() const { return err ? std::strerror(err) : reason; }

namespace {

const char *kind(mode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFDIR:
		return "a directory";
	case S_IFIFO:
		return "a FIFO";
	case S_IFSOCK:
		return "a socket";
	case S_IFCHR:
		return "a character device";
	case S_IFBLK:
		return "a block device";
	}
	return "of an unknown kind";
}

std::string size_text(size_t bytes)
{
	return bytes % (1 << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
				      : std::to_string(bytes) + " bytes";
}

} // namespace

std::optional<std::string> read_file(const std::string &path, size_t max_bytes, FileError &error)
{
	error = {};
	auto refuse = [&](std::string why) -> std::optional<std::string> {
		error.reason = std::move(why);
		return std::nullopt;
	};
	// O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
	// writer. O_NOCTTY: a terminal given by mistake does not become ours.
	UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (!fd) {
		error.err = errno;
		return std::nullopt;
	}
	struct stat st;
	if (fstat(fd.get(), &st) != 0) {
		error.err = errno;
		return std::nullopt;
	}
	if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3)
		return std::string(); // /dev/null: the usual way to say "nothing"
	if (!S_ISREG(st.st_mode))
		return refuse(std::string("not a regular file (") + kind(st.st_mode) + ")");
	const std::string too_large = "larger than " + size_text(max_bytes) + ": not read";
	if (uint64_t(st.st_size) > max_bytes)
		return refuse(too_large);
	// Large reads, appended to a string reserved for a large listing: the
	// proc file hands out its snapshot in pieces of any size, each read is a
	// system call, and on a slow gateway every fresh page of memory (a
	// cleared buffer, a second copy) costs about as much as parsing it. A
	// proc file's size is 0 in stat: the cap is checked as it is read.
	std::string text;
	text.reserve(std::min<size_t>(256 * 1024, max_bytes + 1));
	static char chunk[64 * 1024];
	for (;;) {
		ssize_t n = read(fd.get(), chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			error.err = errno;
			return std::nullopt;
		}
		if (n == 0)
			break;
		if (size_t(n) > max_bytes - text.size())
			return refuse(too_large);
		text.append(chunk, size_t(n));
	}
	// A UTF-8 byte-order mark, as some editors begin every file they save
	// with: not part of the first line.
	if (text.compare(0, 3, "\xef\xbb\xbf") == 0)
		text.erase(0, 3);
	return text;
}

} // namespace qv
