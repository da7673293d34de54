#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "unique_fd.h"

namespace qv {

std::optional<std::string> read_file(const std::string &path, int &errno_out)
{
	UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd) {
		errno_out = errno;
		return std::nullopt;
	}
	// Large reads, appended to a string reserved for a large listing: the
	// proc file hands out its snapshot in pieces of any size, each read is a
	// system call, and on a slow gateway every fresh page of memory (a
	// cleared buffer, a second copy) costs about as much as parsing it.
	std::string text;
	text.reserve(256 * 1024);
	static char chunk[64 * 1024];
	for (;;) {
		ssize_t n = read(fd.get(), chunk, sizeof chunk);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			errno_out = errno;
			return std::nullopt;
		}
		if (n == 0)
			break;
		text.append(chunk, size_t(n));
	}
	return text;
}

} // namespace qv
