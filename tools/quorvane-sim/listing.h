// The listing as quorvane-sim reads it back (the rate chart, the replay
// tests): the tools' parser, with its errors as script errors.
#pragma once

#include <string>
#include <vector>

#include "../lib/listing.h"

namespace sim {

using ListingRow = qv::ListingRow;

// Parses a whole listing. Throws ScriptError when the text is not a listing.
std::vector<ListingRow> parse_listing(const std::string &text);

} // namespace sim
