// Whether a path names the module's proc file: forget writes commands to it
// as root, and a mistyped --proc must not turn them into writes to some
// other file (an ordinary file, a FIFO, /proc/sys/...).
#pragma once

#include <string>
#include <sys/types.h>

namespace qv {

// Why the file open as fd (O_PATH) is not the module's file, or "" when it
// is: a regular file named "quorvane" in the root directory of a proc file
// system.
std::string module_file_problem(int fd);

// Whether dir, holding a file on device dev, is the root of a proc file
// system. A pointer so that the test build of the command can accept a
// stand-in file in a temporary directory; the installed command has no
// option, variable or file that changes it.
extern bool (*is_proc_root)(const std::string &dir, dev_t dev);

} // namespace qv
