// Linked into the test build of quorvane (quorvane-fake-proc) only: forget
// takes a regular file named quorvane in any directory for the module's
// file, so that its tests can read back what it writes. Every other check
// stays.
#include <string>
#include <sys/types.h>

#include "module_file.h"

namespace {

bool any_directory(const std::string &, dev_t) { return true; }

const bool installed = (qv::is_proc_root = any_directory, true);

} // namespace
