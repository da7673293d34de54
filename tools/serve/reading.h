// One reading of the host table: the listing joined with the host names,
// and when it was taken.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "hosts.h"
#include "names.h"
#include "sources.h"

namespace serve {

struct Reading {
	std::time_t time = 0;
	bool ok = false;
	std::string error; // why the listing could not be read, when !ok
	std::vector<qv::Host> hosts;
	qv::HostNames names; // read even when the listing is not
	bool names_read = false; // every name file given (or there) was read
	std::optional<qv::TableStats> stats; // none from a module without them
};

// Reads the listing and the name files. Unreadable name files only lose
// their names (their warnings go to warnings); an unreadable or malformed
// listing gives ok == false and no hosts. The table's figures are read with
// the listing; an unreadable or malformed stats file only loses them (and
// warns).
// rows, when given, lends its rows' buffers to the listing's (it is left
// empty): the rows of the reading before, so that a reading allocates no
// string for a host already listed.
Reading take_reading(const qv::Sources &src, std::vector<std::string> &warnings,
		     std::vector<qv::ListingRow> *rows = nullptr);

} // namespace serve
