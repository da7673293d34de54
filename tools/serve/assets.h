// The web page's files, embedded in the binary at build time.
#pragma once

#include <cstddef>
#include <string_view>

namespace serve {

struct Asset {
	const char *path; // "/", "/app.js", ...
	const char *type; // Content-Type
	const unsigned char *data;
	size_t size;
};

// The asset served at path, or null.
const Asset *find_asset(std::string_view path);

} // namespace serve
