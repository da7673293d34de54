// A small command-line parser: long options with values ("--sort rate" or
// "--sort=rate"), flags and positional words; "--" ends the options.
#pragma once

#include <string>
#include <vector>

namespace qv {

class Args {
public:
	void flag(const char *name, bool *target);
	void value(const char *name, std::string *target);
	// Given once or more; each occurrence adds one.
	void values(const char *name, std::vector<std::string> *target);

	// Parses args; returns an empty string or the message of the first
	// error ("unknown option '--x'", "--sort needs a value"). Positional
	// words go to positionals, or are an error when it is null.
	std::string parse(const std::vector<std::string> &args,
			  std::vector<std::string> *positionals) const;

private:
	struct Option {
		std::string name;
		bool *flag = nullptr;
		std::string *value = nullptr;
		std::vector<std::string> *values = nullptr;
	};
	std::vector<Option> options_;
};

} // namespace qv
