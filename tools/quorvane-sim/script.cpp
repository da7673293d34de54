// Reading and running quorvane-sim scripts.
#include "script.h"

#include <istream>
#include <map>
#include <ostream>

#include "hex.h"
#include "hosted/hosted.h"

namespace sim {

// Turns script text into simulator commands and runs them one line at a time. run_script reads a
// line and hands it to run_line, which splits it with tokenize, looks the first word up in a table
// shared by the whole program, and passes the rest to the handler as an Args. The handler takes
// its words from left to right through Args, whose typed readers check each one. Bad input at any
// stage is thrown as ScriptError, and run_script turns it into one diagnostic and exit status 2.
// Kernel faults are collected separately and looked at after each line that ran.
static std::map<std::string, CommandFn> &commands()
{
	// Created on first use, so a registrar that is a static object in another source file finds a
	// live table whatever the order of initialisation.
	static std::map<std::string, CommandFn> table;
	return table;
}

// Registering a name again replaces the earlier handler.
CommandRegistrar::CommandRegistrar(const char *name, CommandFn fn) { commands()[name] = fn; }

// Carriage return counts as a blank because getline leaves it on lines that end in CR LF.
static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A quote opens a TEXT only at the start of a word; in a"b it is an ordinary character of a bare
// word, and escapes are not resolved there.
std::vector<Token> tokenize(const std::string &line)
{
	std::vector<Token> words;
	size_t i = 0;

	while (i < line.size()) {
		if (is_blank(line[i])) {
			i++;
			continue;
		}
		Token t;
		if (line[i] != '"') {
			while (i < line.size() && !is_blank(line[i]))
				t.text.push_back(line[i++]);
			words.push_back(std::move(t));
			continue;
		}
		t.quoted = true;
		i++;
		for (;;) {
			if (i >= line.size())
				throw ScriptError("unterminated text");
			char c = line[i++];
			if (c == '"')
				break;
			if (c != '\\') {
				t.text.push_back(c);
				continue;
			}
			if (i >= line.size())
				throw ScriptError("unterminated text");
			char e = line[i++];
			switch (e) {
			case 'n': t.text.push_back('\n'); break;
			case 't': t.text.push_back('\t'); break;
			case 'r': t.text.push_back('\r'); break;
			case '\\': t.text.push_back('\\'); break;
			case '"': t.text.push_back('"'); break;
			case 'x': {
				// A digit beyond the end of the line counts as invalid, so a truncated escape is
				// refused rather than read past the end. For \x41 the digits give 4 * 16 + 1 = 65,
				// the letter A.
				int hi = i < line.size() ? qv::hex_value(line[i]) : -1;
				int lo = i + 1 < line.size() ? qv::hex_value(line[i + 1]) : -1;
				if (hi < 0 || lo < 0)
					throw ScriptError("\\x needs two hexadecimal digits");
				t.text.push_back(static_cast<char>(hi * 16 + lo));
				i += 2;
				break;
			}
			default:
				throw ScriptError(std::string("unknown escape \\") + e);
			}
		}
		// Refuses "ab"cd, which would otherwise split silently into two words.
		if (i < line.size() && !is_blank(line[i]))
			throw ScriptError("text must be followed by a blank");
		words.push_back(std::move(t));
	}
	return words;
}

// Accepts decimal, or hexadecimal after 0x, with no sign. out is written only on success.
bool parse_number(const std::string &s, uint64_t &out)
{
	uint64_t v = 0;
	size_t i = 0;
	unsigned base = 10;

	if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		base = 16;
		i = 2;
	}
	if (i >= s.size())
		return false;
	for (; i < s.size(); i++) {
		int d = qv::hex_value(s[i]);
		if (d < 0 || static_cast<unsigned>(d) >= base)
			return false;
		// Tests for overflow before multiplying. With v = 1844674407370955161 in decimal, a next
		// digit of 5 reaches UINT64_MAX exactly and passes, while 6 lowers the limit to
		// 1844674407370955160 and is refused.
		if (v > (UINT64_MAX - static_cast<unsigned>(d)) / base)
			return false;
		v = v * base + static_cast<unsigned>(d);
	}
	out = v;
	return true;
}

bool parse_ip(const std::string &s, uint32_t &out)
{
	uint32_t v = 0;
	size_t i = 0;
	for (int f = 0; f < 4; f++) {
		if (f && (i >= s.size() || s[i++] != '.'))
			return false;
		size_t start = i;
		unsigned part = 0;
		while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
			part = part * 10 + static_cast<unsigned>(s[i++] - '0');
		if (i == start || part > 255)
			return false;
		v = v << 8 | part;
	}
	if (i != s.size())
		return false;
	out = v;
	return true;
}

Args::Args(std::vector<Token> words) : words_(std::move(words)) {}

const Token &Args::next(const char *what)
{
	if (pos_ >= words_.size())
		throw ScriptError(command() + ": missing " + what);
	return words_[pos_++];
}

bool Args::accept(const char *word)
{
	// A quoted word never matches, so a TEXT that happens to spell a keyword stays data.
	if (pos_ < words_.size() && !words_[pos_].quoted && words_[pos_].text == word) {
		pos_++;
		return true;
	}
	return false;
}

std::string Args::word(const char *what)
{
	const Token &t = next(what);
	if (t.quoted)
		throw ScriptError(command() + ": " + what + " must not be a quoted text");
	return t.text;
}

std::string Args::text(const char *what)
{
	const Token &t = next(what);
	if (!t.quoted)
		throw ScriptError(command() + ": " + what + " must be a double-quoted text");
	return t.text;
}

uint64_t Args::number(const char *what, uint64_t max)
{
	std::string w = word(what);
	uint64_t v;
	if (!parse_number(w, v) || v > max)
		throw ScriptError(command() + ": bad " + what + " '" + w + "'");
	return v;
}

int64_t Args::signed_number(const char *what, int64_t min, int64_t max)
{
	std::string w = word(what);
	bool neg = !w.empty() && w[0] == '-';
	uint64_t v;
	// Limiting the magnitude to INT64_MAX keeps the negation below from overflowing. A lone "-"
	// leaves an empty string, which parse_number refuses.
	if (!parse_number(neg ? w.substr(1) : w, v) || v > static_cast<uint64_t>(INT64_MAX))
		throw ScriptError(command() + ": bad " + what + " '" + w + "'");
	int64_t s = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
	if (s < min || s > max)
		throw ScriptError(command() + ": " + what + " out of range '" + w + "'");
	return s;
}

void Args::mac(const char *what, uint8_t out[6])
{
	std::string w = word(what);
	if (!parse_mac(w, out))
		throw ScriptError(command() + ": bad " + what + " '" + w + "'");
}

uint32_t Args::ip(const char *what)
{
	std::string w = word(what);
	uint32_t v;
	if (!parse_ip(w, v))
		throw ScriptError(command() + ": bad " + what + " '" + w + "'");
	return v;
}

void Args::done()
{
	if (pos_ < words_.size())
		throw ScriptError(command() + ": unexpected '" + words_[pos_].text + "'");
}

void run_line(const std::string &line, std::ostream &out)
{
	// Skipping blank lines here guarantees that tokenize returns at least one word, which words[0]
	// relies on. A # later in the line is ordinary text.
	size_t first = line.find_first_not_of(" \t\r");
	if (first == std::string::npos || line[first] == '#')
		return;
	std::vector<Token> words = tokenize(line);
	if (words[0].quoted)
		throw ScriptError("a command must not be a quoted text");
	auto it = commands().find(words[0].text);
	if (it == commands().end())
		throw ScriptError("unknown command '" + words[0].text + "'");
	// The words are moved only after the lookup, whose error message still needs the name.
	Args args(std::move(words));
	it->second(args, out);
	hosted::check_bh_balanced(args.command().c_str());
}

bool report_kernel_faults(std::ostream &err)
{
	auto found = hosted::take_faults();
	for (const auto &f : found)
		err << "quorvane-sim: kernel: " << f << "\n";
	return !found.empty();
}

// A diagnostic is one line: control characters that a TEXT can carry into
// it are written the way a script writes them.
static std::string one_line(const std::string &message)
{
	std::string out;
	// Unsigned, so that bytes from 0x80 up, as in UTF-8 text, do not compare as negative and get
	// escaped as control characters.
	for (unsigned char c : message) {
		if (c == '\n') {
			out += "\\n";
		} else if (c == '\r') {
			out += "\\r";
		} else if ((c < 0x20 && c != '\t') || c == 0x7f) {
			char hex[5];
			std::snprintf(hex, sizeof(hex), "\\x%02x", c);
			out += hex;
		} else {
			out.push_back(static_cast<char>(c));
		}
	}
	return out;
}

int run_script(std::istream &in, const std::string &name, std::ostream &out, std::ostream &err)
{
	std::string line;
	unsigned lineno = 0;

	// Reset once per script, not per line, so later commands see the state left by earlier ones.
	hosted::reset();
	while (std::getline(in, line)) {
		lineno++;
		try {
			run_line(line, out);
		} catch (const ScriptError &e) {
			// Flushed first so that the output of the lines that ran comes before the diagnostic
			// when both streams go to the same place.
			out.flush();
			err << "quorvane-sim: " << name << ":" << lineno << ": "
			    << one_line(e.what()) << "\n";
			return 2;
		}
		if (report_kernel_faults(err)) {
			out.flush();
			return 3;
		}
	}
	out.flush();
	return 0;
}

} // namespace sim
