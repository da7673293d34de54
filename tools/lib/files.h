// Whole files read at once (proc files included, whose size stat() does not
// tell).
#pragma once

#include <optional>
#include <string>

namespace qv {

// The file's contents, or nothing with errno_out set.
std::optional<std::string> read_file(const std::string &path, int &errno_out);

} // namespace qv
