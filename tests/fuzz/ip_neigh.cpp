// The text of `ip -6 neigh show` (the --neigh6 file) on any input; the checks
// are neigh6.h's.
#include "fuzz/neigh6.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	qv::Ipv6Table table;
	qv::parse_ip_neigh(std::string_view(reinterpret_cast<const char *>(data), size), "br-lan",
			   table);
	table.finish();
	qvfuzz::check_ipv6_table(table);
	return 0;
}
