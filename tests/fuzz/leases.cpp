// A dnsmasq lease file on any text; the checks are name_file.h's.
#include "fuzz/name_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	return qvfuzz::fuzz_name_file(data, size, &qv::HostNames::add_leases);
}
