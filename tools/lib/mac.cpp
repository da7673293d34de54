#include "mac.h"

namespace qv {

std::optional<std::string> canonical_mac(std::string_view text)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string out;
	size_t i = 0;
	char sep = 0;
	for (int field = 0; field < 6; field++) {
		if (field > 0) {
			if (i == text.size() || (text[i] != ':' && text[i] != '-') ||
			    (sep && text[i] != sep))
				return std::nullopt;
			sep = text[i++];
			out += ':';
		}
		unsigned v = 0;
		size_t start = i;
		while (i < text.size() && i - start < 3) {
			char c = text[i];
			int d = c >= '0' && c <= '9'   ? c - '0'
				: c >= 'a' && c <= 'f' ? c - 'a' + 10
				: c >= 'A' && c <= 'F' ? c - 'A' + 10
						       : -1;
			if (d < 0)
				break;
			v = v * 16 + d;
			i++;
		}
		if (i == start || i - start > 2)
			return std::nullopt;
		out += digits[v >> 4];
		out += digits[v & 15];
	}
	if (i != text.size())
		return std::nullopt;
	return out;
}

} // namespace qv
