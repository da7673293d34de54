/*
 * Declared options are kept as a name plus one non-null target pointer, and parse() matches words
 * against them and writes through that pointer. Targets must therefore outlive the parse, and
 * those written before an error keep their new values.
 */
#include "args.h"

namespace qv {

void Args::flag(const char *name, bool *target) { options_.push_back({name, target, nullptr, nullptr}); }

void Args::value(const char *name, std::string *target)
{
	options_.push_back({name, nullptr, target, nullptr});
}

void Args::values(const char *name, std::vector<std::string> *target)
{
	options_.push_back({name, nullptr, nullptr, target});
}

std::string Args::parse(const std::vector<std::string> &args,
			std::vector<std::string> *positionals) const
{
	bool options_end = false;
	for (size_t i = 0; i < args.size(); i++) {
		const std::string &a = args[i];
		if (options_end || a.size() < 2 || a[0] != '-' || a == "-") {
			if (!positionals)
				return "unexpected argument '" + a + "'";
			positionals->push_back(a);
			continue;
		}
		if (a == "--") {
			options_end = true;
			continue;
		}
		size_t eq = a.find('=');
		std::string name = a.substr(0, eq);
		const Option *o = nullptr;
		// No early exit: if a name was declared twice, the later declaration wins.
		for (const auto &opt : options_)
			if (opt.name == name)
				o = &opt;
		if (!o)
			return "unknown option '" + name + "'";
		if (o->flag) {
			if (eq != std::string::npos)
				return name + " takes no value";
			*o->flag = true;
			continue;
		}
		std::string v;
		if (eq != std::string::npos)
			v = a.substr(eq + 1);
		else if (i + 1 < args.size())
			v = args[++i];
		else
			return name + " needs a value";
		if (o->value)
			*o->value = v;
		else
			o->values->push_back(v);
	}
	return "";
}

} // namespace qv
