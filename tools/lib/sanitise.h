// Outside text made safe to print: host names come from whoever runs a LAN
// device (a DHCP client chooses its own), so they may hold terminal escape
// sequences, line breaks or bytes that are not UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Returns text with every control character (C0, DEL, C1), backslash and
// byte that is not part of well-formed UTF-8 written as \xNN (a backslash as
// \\), cut to at most max_chars characters; a cut text ends in '~'.
std::string sanitise(std::string_view text, size_t max_chars);

// The number of characters (code points) of well-formed UTF-8 text: its width
// in a table, taking every character as one column.
size_t display_width(std::string_view text);

// The longest prefix of UTF-8 text that is at most width characters.
std::string_view cut_to_width(std::string_view text, size_t width);

} // namespace qv
