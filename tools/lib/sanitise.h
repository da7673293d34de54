// Outside text made safe to print: host names come from whoever runs a LAN
// device (a DHCP client chooses its own), so they may hold terminal escape
// sequences, line breaks or bytes that are not UTF-8; an interface name may
// hold any byte but '/', ':' and blanks. Every such text passes sanitise()
// once, where it is read (the listing parser, the name files), so that each
// output (terminal, JSON, CSV, metric labels, the page) adds only its own
// quoting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Returns text with every control character (C0, DEL, C1), every character
// that changes the direction or visibility of the text around it (the
// bidirectional controls U+061C, U+200E, U+200F, U+202A-U+202E and
// U+2066-U+2069, the zero-width and invisible characters U+200B-U+200D,
// U+2060-U+2064 and U+FEFF, the separators U+2028 and U+2029), and every byte
// that is not part of well-formed UTF-8 written as \xNN, byte by byte (a
// backslash as \\), cut to at most max_chars characters; a cut text ends in
// '~'. The result is well-formed UTF-8.
std::string sanitise(std::string_view text, size_t max_chars);

// The columns UTF-8 text takes in a terminal (width.cpp): two for an East
// Asian wide or fullwidth character, none for a combining mark, a
// zero-width or a control character, one for any other (and for a byte
// that is not UTF-8).
size_t display_width(std::string_view text);

// The longest prefix of UTF-8 text that takes at most width columns, the
// zero-width characters after its last one included (a base character
// keeps its combining marks).
std::string_view cut_to_width(std::string_view text, size_t width);

} // namespace qv
