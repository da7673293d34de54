// A file descriptor closed when its holder goes, on every path out.
#pragma once

#include <unistd.h>

namespace qv {

class UniqueFd {
public:
	explicit UniqueFd(int fd = -1) : fd_(fd) {}
	~UniqueFd()
	{
		if (fd_ >= 0)
			::close(fd_);
	}
	UniqueFd(UniqueFd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
	UniqueFd &operator=(UniqueFd &&o) noexcept
	{
		if (this != &o) {
			if (fd_ >= 0)
				::close(fd_);
			fd_ = o.fd_;
			o.fd_ = -1;
		}
		return *this;
	}
	UniqueFd(const UniqueFd &) = delete;
	UniqueFd &operator=(const UniqueFd &) = delete;

	int get() const { return fd_; }
	explicit operator bool() const { return fd_ >= 0; }

	// Closes now, for a caller that must know whether the close worked (a
	// written file's last error may come only from it). The descriptor is
	// gone either way.
	int close()
	{
		int fd = fd_;
		fd_ = -1;
		return fd >= 0 ? ::close(fd) : 0;
	}

private:
	int fd_;
};

} // namespace qv
