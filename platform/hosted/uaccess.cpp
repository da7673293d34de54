// User memory: the blocks a process has mapped, and the two copies across
// the boundary. A copy stops at the first byte that is not mapped and says
// how many bytes it could not copy; copy_from_user zeroes what it could not
// fill, as the kernel does, so that no stale kernel bytes remain.
#include <cstdint>
#include <cstring>
#include <map>

#include "fs.h"

namespace hosted {
namespace {

std::map<uintptr_t, size_t> mapped; // start address -> length

uintptr_t address(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// How many of the n bytes from p are mapped, counted from p.
size_t mapped_prefix(const void *p, size_t n)
{
	uintptr_t at = address(p);
	size_t done = 0;

	while (done < n) {
		auto it = mapped.upper_bound(at);
		if (it == mapped.begin())
			break;
		--it;
		uintptr_t end = it->first + it->second;
		if (at >= end)
			break;
		size_t take = std::min<size_t>(n - done, end - at);
		done += take;
		at += take;
	}
	return done;
}

} // namespace

bool may_sleep() { return !bh_disabled(); }

UserBuffer::UserBuffer(size_t size, bool mapped_now)
	: storage_(new char[size ? size : 1]()), size_(size), mapped_(mapped_now && size)
{
	if (mapped_)
		mapped[address(storage_.get())] = size_;
}

UserBuffer::UserBuffer(size_t size) : UserBuffer(size, true) {}

UserBuffer::UserBuffer(const std::string &bytes) : UserBuffer(bytes.size(), true)
{
	std::memcpy(storage_.get(), bytes.data(), bytes.size());
}

UserBuffer UserBuffer::unmapped() { return UserBuffer(0, false); }

UserBuffer::~UserBuffer()
{
	if (mapped_)
		mapped.erase(address(storage_.get()));
}

unsigned long copy_to_user(char *to, const void *from, unsigned long n)
{
	service_call("copy_to_user");
	if (!may_sleep())
		fault("copy_to_user may sleep: called with software interrupts off");
	size_t ok = mapped_prefix(to, n);
	std::memcpy(to, from, ok);
	return n - ok;
}

} // namespace hosted

unsigned long kernel::copy_from_user(void *to, const void *from, unsigned long n)
{
	using namespace hosted;
	service_call("copy_from_user");
	if (!may_sleep())
		fault("copy_from_user may sleep: called with software interrupts off");
	size_t ok = mapped_prefix(from, n);
	std::memcpy(to, from, ok);
	std::memset(static_cast<char *>(to) + ok, 0, n - ok);
	return n - ok;
}
