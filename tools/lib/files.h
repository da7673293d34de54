// Whole files read at once (proc files included, whose size stat() does not
// tell), from paths an operator gives: a FIFO, a device or a file that never
// ends is refused rather than waited for or read without end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qv {

// Why a file was not read: the errno of a call that failed, or (err 0) a
// reason of our own.
struct FileError {
	int err = 0;
	std::string reason;
	// "No such file or directory", "not a regular file (a FIFO)", ...
	std::string text() const;
};

// The contents of a regular file of at most max_bytes (the null device reads
// as empty), or nothing with error set. The open never blocks: a FIFO or a
// device is refused from what fstat says, before anything is read. A
// leading UTF-8 byte-order mark is left out.
std::optional<std::string> read_file(const std::string &path, size_t max_bytes,
				     FileError &error);

} // namespace qv
