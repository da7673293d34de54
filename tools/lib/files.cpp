#include "files.h"

#include <cerrno>
#include <cstring>
#include <memory>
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
	// Large reads into a buffer that is not cleared first: the proc file
	// hands out its snapshot in pieces of any size, each read is a system
	// call, and clearing memory costs a slow gateway as much as parsing.
	size_t cap = 256 * 1024, have = 0;
	auto buf = std::make_unique_for_overwrite<char[]>(cap);
	for (;;) {
		if (have == cap) {
			auto bigger = std::make_unique_for_overwrite<char[]>(cap * 2);
			std::memcpy(bigger.get(), buf.get(), have);
			buf = std::move(bigger);
			cap *= 2;
		}
		ssize_t n = read(fd, buf.get() + have, cap - have);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			errno_out = errno;
			close(fd);
			return std::nullopt;
		}
		if (n == 0)
			break;
		have += size_t(n);
	}
	close(fd);
	return std::string(buf.get(), have);
}

} // namespace qv
