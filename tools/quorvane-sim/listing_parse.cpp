/*
 * Forwards to qv::parse_listing and rethrows its ListingError as the simulator's own ScriptError.
 */
#include "listing.h"

#include "script.h"

namespace sim {

std::vector<ListingRow> parse_listing(const std::string &text)
{
	try {
		return qv::parse_listing(text);
	} catch (const qv::ListingError &e) {
		throw ScriptError(e.what());
	}
}

} // namespace sim
