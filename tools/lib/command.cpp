/*
 * Collects pointers to commands as their registrars are constructed, then lists or finds them by
 * name; each Command must outlive its registration.
 */
#include "command.h"

#include <algorithm>
#include <cstring>

namespace qv {
namespace {

std::vector<const Command *> &registry()
{
	// Local to the function, so it is constructed on first use, whatever order static registrars
	// run in.
	static std::vector<const Command *> r;
	return r;
}

} // namespace

CommandRegistrar::CommandRegistrar(const Command &command) { registry().push_back(&command); }

std::vector<const Command *> commands()
{
	auto r = registry();
	std::sort(r.begin(), r.end(),
		  [](const Command *a, const Command *b) { return std::strcmp(a->name, b->name) < 0; });
	return r;
}

const Command *find_command(const std::string &name)
{
	for (const auto *c : registry())
		if (name == c->name)
			return c;
	return nullptr;
}

} // namespace qv
