#include "sanitise.h"

#include <vector>

namespace qv {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], 0 if there is none;
// cp receives the code point.
size_t utf8_at(std::string_view s, size_t i, unsigned &cp)
{
	unsigned char c = s[i];
	size_t n;
	if (c < 0x80) {
		cp = c;
		return 1;
	}
	if (c >= 0xC2 && c <= 0xDF) {
		n = 2;
		cp = c & 0x1F;
	} else if (c >= 0xE0 && c <= 0xEF) {
		n = 3;
		cp = c & 0x0F;
	} else if (c >= 0xF0 && c <= 0xF4) {
		n = 4;
		cp = c & 0x07;
	} else {
		return 0;
	}
	if (i + n > s.size())
		return 0;
	for (size_t k = 1; k < n; k++) {
		unsigned char d = s[i + k];
		if ((d & 0xC0) != 0x80)
			return 0;
		cp = cp << 6 | (d & 0x3F);
	}
	// Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
	if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
	    (cp >= 0xD800 && cp <= 0xDFFF))
		return 0;
	return n;
}

// Characters shown as their bytes although they are well-formed: controls,
// and what reorders or hides the text around it (so that a name cannot make
// another host's figures read as its own).
bool hidden(unsigned cp)
{
	if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
		return true;
	return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
	       (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

// Printable ASCII without a backslash: shown as it is.
bool plain(std::string_view s)
{
	for (unsigned char c : s)
		if (c < 0x20 || c >= 0x7F || c == '\\')
			return false;
	return true;
}

size_t code_points(std::string_view text)
{
	size_t n = 0;
	for (unsigned char c : text)
		n += (c & 0xC0) != 0x80;
	return n;
}

void hex_escape(std::string &out, unsigned char c)
{
	static const char digits[] = "0123456789abcdef";
	out += "\\x";
	out += digits[c >> 4];
	out += digits[c & 15];
}

} // namespace

std::string sanitise(std::string_view text, size_t max_chars)
{
	if (text.size() <= max_chars && plain(text))
		return std::string(text);
	std::string out;
	std::vector<size_t> ends; // where each piece of out ends: an escape is cut whole
	size_t chars = 0;
	for (size_t i = 0; i < text.size();) {
		unsigned cp;
		size_t n = utf8_at(text, i, cp);
		std::string piece;
		if (n == 0) {
			hex_escape(piece, text[i]);
			n = 1;
		} else if (hidden(cp)) {
			for (size_t k = 0; k < n; k++)
				hex_escape(piece, text[i + k]);
		} else if (cp == '\\') {
			piece = "\\\\";
		} else {
			piece = text.substr(i, n);
		}
		size_t width = code_points(piece);
		if (chars + width > max_chars) {
			// Room for the '~' that marks the cut.
			while (!ends.empty() && chars + 1 > max_chars) {
				ends.pop_back();
				size_t keep = ends.empty() ? 0 : ends.back();
				chars -= code_points(std::string_view(out).substr(keep));
				out.resize(keep);
			}
			if (max_chars > 0)
				out += '~';
			return out;
		}
		out += piece;
		ends.push_back(out.size());
		chars += width;
		i += n;
	}
	return out;
}

} // namespace qv
