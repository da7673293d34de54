// The quorvane program against golden files: golden/NAME.args holds the
// command line (blank-separated words, run in golden/ with COLUMNS=80 and
// no terminal), NAME.out the standard output it must print, NAME.err its
// standard error when present, NAME.status its exit status (0 when absent).
// QUORVANE_UPDATE_GOLDEN=1 writes the files instead of comparing them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "run_command.h"

namespace {

namespace fs = std::filesystem;

const fs::path golden_dir = fs::path(QUORVANE_TEST_DIR) / "golden";

std::string slurp(const fs::path &p)
{
	std::ifstream in(p, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

std::vector<std::string> cases()
{
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(golden_dir))
		if (e.path().extension() == ".args")
			names.push_back(e.path().stem().string());
	std::sort(names.begin(), names.end());
	return names;
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, OutputErrorAndStatus)
{
	fs::path base = golden_dir / GetParam();
	std::istringstream words(slurp(base.string() + ".args"));
	std::vector<std::string> args;
	qvtest::RunOptions o;
	o.dir = golden_dir.string();
	for (std::string w; words >> w;) {
		// Leading NAME=VALUE words set the environment.
		if (args.empty() && w.find('=') != std::string::npos && w[0] != '-') {
			std::string var = w.substr(0, w.find('=') + 1);
			std::erase_if(o.env, [&](const std::string &e) { return e.rfind(var, 0) == 0; });
			o.env.push_back(w);
		}
		else
			args.push_back(w);
	}
	auto r = qvtest::run_quorvane(args, o);
	if (std::getenv("QUORVANE_UPDATE_GOLDEN")) {
		std::ofstream(base.string() + ".out", std::ios::binary) << r.out;
		if (!r.err.empty() || fs::exists(base.string() + ".err"))
			std::ofstream(base.string() + ".err", std::ios::binary) << r.err;
		if (r.status != 0)
			std::ofstream(base.string() + ".status") << r.status << "\n";
		return;
	}
	int want_status = 0;
	if (fs::exists(base.string() + ".status"))
		want_status = std::stoi(slurp(base.string() + ".status"));
	EXPECT_EQ(r.status, want_status) << r.err;
	EXPECT_EQ(r.out, slurp(base.string() + ".out"));
	if (fs::exists(base.string() + ".err")) {
		EXPECT_EQ(r.err, slurp(base.string() + ".err"));
	}
	// Nothing a listing or a name holds reaches the output as an escape.
	EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
	EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
	// Nor a character that reorders the line around it.
	for (const char *bidi : {"\u202a", "\u202b", "\u202c", "\u202d", "\u202e", "\u2066",
				 "\u2067", "\u2068", "\u2069", "\u200e", "\u200f"})
		EXPECT_EQ(r.out.find(bidi), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Files, Golden, ::testing::ValuesIn(cases()),
			 [](const auto &info) { return info.param; });

} // namespace
