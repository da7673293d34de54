#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qv {

std::optional<std::string> read_file(const std::string &path, int &errno_out)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		errno_out = errno;
		return std::nullopt;
	}
	std::string text;
	// Large reads: the proc file hands out its snapshot in pieces of any
	// size, and each read is a system call on a slow gateway.
	size_t chunk = 256 * 1024;
	for (;;) {
		size_t have = text.size();
		text.resize(have + chunk);
		ssize_t n = read(fd, text.data() + have, chunk);
		if (n < 0 && errno == EINTR) {
			text.resize(have);
			continue;
		}
		if (n < 0) {
			errno_out = errno;
			close(fd);
			return std::nullopt;
		}
		text.resize(have + n);
		if (n == 0)
			break;
	}
	close(fd);
	return text;
}

} // namespace qv
