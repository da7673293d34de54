// get_random_bytes: a generator seeded from the system at every boot
// (reset), or from a seed a test or the simulator gives for repeatable runs.
#include <random>

#include "hosted.h"

namespace hosted {
namespace {

std::mt19937_64 generator{std::random_device{}()};

ResetHook reset_random([] { generator.seed(std::random_device{}()); });

} // namespace

void seed_random(uint64_t seed) { generator.seed(seed); }

} // namespace hosted

void kernel::get_random_bytes(void *buf, size_t n)
{
	hosted::service_call("get_random_bytes");
	auto *p = static_cast<unsigned char *>(buf);
	for (size_t i = 0; i < n; i++)
		p[i] = static_cast<unsigned char>(hosted::generator() >> 56);
}
