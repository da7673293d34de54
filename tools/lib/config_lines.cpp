/*
 * Hands out successive views into the caller's text, which must outlive them.
 */
#include "config_lines.h"

namespace qv {

bool ConfigLines::next(std::string_view &line)
{
	if (rest_.empty())
		return false;
	size_t eol = rest_.find('\n');
	line = rest_.substr(0, eol);
	// npos + 1 would wrap to 0, repeating an unterminated last line forever.
	rest_.remove_prefix(eol == std::string_view::npos ? rest_.size() : eol + 1);
	++number_;
	auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
	// "a#b" stays whole; "a #b" becomes "a ".
	for (size_t i = 0; i < line.size(); ++i)
		if (line[i] == '#' && (i == 0 || blank(line[i - 1]))) {
			line = line.substr(0, i);
			break;
		}
	return true;
}

} // namespace qv
