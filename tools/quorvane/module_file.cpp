#include "module_file.h"

#include <climits>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace qv {
namespace {

constexpr long proc_magic = 0x9fa0; // f_type of a proc file system
constexpr ino_t proc_root_ino = 1;

bool proc_root(const std::string &dir, dev_t dev)
{
	struct stat st;
	struct statfs fs;
	return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev &&
	       st.st_ino == proc_root_ino && statfs(dir.c_str(), &fs) == 0 &&
	       long(fs.f_type) == proc_magic;
}

} // namespace

bool (*is_proc_root)(const std::string &dir, dev_t dev) = proc_root;

std::string module_file_problem(int fd)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return "cannot tell what it is";
	if (!S_ISREG(st.st_mode))
		return "not a regular file";
	// Where the open file is (symbolic links resolved), checked against the
	// file itself: the name proves nothing unless it names this inode.
	char where[PATH_MAX];
	std::string link = "/proc/self/fd/" + std::to_string(fd);
	ssize_t n = readlink(link.c_str(), where, sizeof where - 1);
	if (n <= 0)
		return "cannot tell where it is";
	std::string path(where, size_t(n));
	struct stat named;
	if (stat(path.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino)
		return "cannot tell where it is";
	size_t slash = path.rfind('/');
	if (slash == std::string::npos || path.substr(slash + 1) != "quorvane")
		return "not named quorvane";
	// On the same device as a proc file system's root directory, and in it.
	if (!is_proc_root(slash ? path.substr(0, slash) : "/", st.st_dev))
		return "not in the root of the proc file system";
	return "";
}

} // namespace qv
