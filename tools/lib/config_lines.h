// The lines of an operator's configuration file (groups, quotas): read one
// at a time, numbered from 1 for the error messages, with a comment cut
// off: a '#' at the start of a line or after a blank, to the end of the line.
#pragma once

#include <string_view>

namespace qv {

class ConfigLines {
public:
	explicit ConfigLines(std::string_view text) : rest_(text) {}
	// The next line without its comment (and without its '\n'); false at
	// the end of the text.
	bool next(std::string_view &line);
	// The number of the line next gave last.
	int number() const { return number_; }

private:
	std::string_view rest_;
	int number_ = 0;
};

} // namespace qv
