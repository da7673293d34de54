// A small RFC 4180 reader, written apart from the tools' CSV writer so that
// what the writer produces can be read back and compared.
#pragma once

#include <string>
#include <vector>

namespace qvtest {

// A small RFC 4180 reader: quoted fields, doubled quotes, CRLF records.
inline std::vector<std::vector<std::string>> read_csv(const std::string &text)
{
	std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
	bool quoted = false;
	for (size_t i = 0; i < text.size(); i++) {
		char c = text[i];
		if (quoted) {
			if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
				rows.back().back() += text[++i];
			else if (c == '"')
				quoted = false;
			else
				rows.back().back() += c;
		} else if (c == '"') {
			quoted = true;
		} else if (c == ',') {
			rows.back().emplace_back();
		} else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
			i++;
			rows.emplace_back(1);
		} else {
			rows.back().back() += c;
		}
	}
	rows.pop_back(); // after the last CRLF
	return rows;
}

} // namespace qvtest
