/*
 * Takes one snapshot of the host table, with the names read first, so that they are there even
 * when the listing fails, and the IPv6 addresses and table figures read after it, where a warning
 * does not undo the hosts.
 */
#include "reading.h"

#include <cerrno>

#include "files.h"
#include "listing.h"

namespace serve {

Reading take_reading(const qv::Sources &src, std::vector<std::string> &warnings,
		     std::vector<qv::ListingRow> *buffers)
{
	Reading r;
	r.time = std::time(nullptr);
	// warnings may already hold entries from the caller, so only growth during load_names() counts
	// against names_read.
	size_t said = warnings.size();
	r.names = qv::load_names(src.name_files(), warnings);
	r.names_read = warnings.size() == said;
	qv::FileError err;
	auto text = qv::read_file(src.proc, qv::listing_max_bytes, err);
	if (!text) {
		r.error = err.err == ENOENT ? src.proc + " does not exist: the quorvane module is not loaded"
					    : "cannot read " + src.proc + ": " + err.text();
		return r;
	}
	try {
		std::vector<qv::ListingRow> rows;
		if (buffers)
			rows.swap(*buffers);
		qv::parse_listing(*text, rows);
		std::string warning;
		auto ipv6 = qv::load_ipv6(src, warning);
		if (!warning.empty())
			warnings.push_back(warning);
		r.hosts = qv::join_names(std::move(rows), r.names, ipv6 ? &*ipv6 : nullptr);
		r.ok = true;
		warning.clear();
		r.stats = qv::load_stats(src, warning);
		if (!warning.empty())
			warnings.push_back(warning);
	} catch (const qv::ListingError &e) {
		r.error = src.proc + ": " + e.what();
	}
	return r;
}

} // namespace serve
