// The delete command on arbitrary writes: any bytes, any count from 0 to 64,
// from a buffer that holds the bytes, one that holds fewer than the count, or
// one that cannot be read at all, by root or by nobody (whose open for writing
// is refused), against a table that
// often holds the very host the text names and its near neighbours.
//
// Each write must give what the command's rules give, worked out here by
// delete_parser.h rather than by a scanf: -EINVAL for a count of 20 or more,
// -EFAULT for a buffer that cannot be read or a text that is no address, and
// the count otherwise; and it must delete exactly the host the text names,
// logging that, and nothing else.
//
// Input: commands of [count] [flags] [length] [length bytes of text].
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/delete_parser.h"
#include "support/proc_file.h"
#include "support/table_snapshot.h"

namespace {

using qvfuzz::DeleteParse;
using qvmodel::Mac;

enum : uint8_t {
	unmapped = 1 << 0,  // nothing readable at the buffer
	padded = 1 << 1,    // the buffer holds the count, zero-padded
	as_nobody = 1 << 2, // an unprivileged user tries
	named_present = 1 << 3,
	neighbours_present = 1 << 4,
};

const Mac residents[] = {
	{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff},
	{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
	{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc},
};

[[noreturn]] void finding(const std::string &what, const std::string &text, size_t count,
			  uint8_t flags)
{
	std::fprintf(stderr, "finding: %s\nwrite of count %zu, flags 0x%02x, bytes:", what.c_str(),
		     count, flags);
	for (unsigned char c : text)
		std::fprintf(stderr, " %02x", c);
	std::fprintf(stderr, "\n");
	for (const auto &f : hosted::faults())
		std::fprintf(stderr, "  kernel fault: %s\n", f.c_str());
	std::abort();
}

void add_host(qvmodel::Model &model, const Mac &m)
{
	kernel::spin_lock_bh(&quorvane_lock);
	quorvane_entry *e = quorvane_add_entry(m.data(), "br-lan");
	kernel::spin_unlock_bh(&quorvane_lock);
	if (e && !model.hosts.count(m))
		model.hosts[m].ifname = "br-lan";
	hosted::take_log();
}

// What the command should do with one write.
struct Expected {
	ssize_t result;   // when `open` is false
	bool open = false; // the text reaches a corner the command leaves to the kernel
	bool deletes = false;
	Mac address{};
};

Expected expect(const std::string &bytes, size_t count, uint8_t flags)
{
	if (flags & as_nobody)
		return {-EACCES}; // the file is root's to write: 0644
	if (count >= 20)
		return {-EINVAL};
	bool readable = flags & unmapped ? count == 0 : (flags & padded) || count <= bytes.size();
	if (!readable)
		return {-EFAULT};
	unsigned char text[21] = {};
	std::memcpy(text, bytes.data(), std::min(count, bytes.size()));
	DeleteParse p = qvfuzz::parse_delete(text);
	switch (p.result) {
	case DeleteParse::not_mac:
		return {-EFAULT};
	case DeleteParse::open:
		return {0, true};
	case DeleteParse::mac:
		break;
	}
	return {static_cast<ssize_t>(count), false, true, p.address};
}

void one_write(qvmodel::Model &model, const std::string &bytes, size_t count, uint8_t flags)
{
	Expected want = expect(bytes, count, flags);
	if (want.deletes && (flags & named_present))
		add_host(model, want.address);
	if (want.deletes && (flags & neighbours_present)) {
		Mac near = want.address;
		near[5] ^= 0x01;
		add_host(model, near);
		near = want.address;
		near[0] ^= 0x10;
		add_host(model, near);
	}

	std::string buffer = bytes;
	if (flags & padded)
		buffer.resize(count);
	hosted::set_user(flags & as_nobody ? hosted::User::nobody : hosted::User::root);
	ssize_t got = qvmodel::write_proc(buffer, count, flags & unmapped);
	hosted::set_user(hosted::User::root);

	if (!hosted::faults().empty())
		finding("kernel fault", bytes, count, flags);
	qvmodel::Snapshot s = qvmodel::snapshot_table();
	if (!s.problems.empty())
		finding("table damaged: " + s.problems[0], bytes, count, flags);
	std::vector<std::string> log = hosted::take_log();

	qvmodel::Model after = model;
	if (want.open) {
		// Either refused, or one host gone (the one it named, whatever the
		// kernel's conversion made of the corner).
		if (got != -EFAULT && got != static_cast<ssize_t>(count))
			finding("result " + std::to_string(got), bytes, count, flags);
		for (const auto &[m, h] : model.hosts)
			if (!s.hosts.count(m))
				after.del(m);
		if (got == -EFAULT && after.hosts.size() != model.hosts.size())
			finding("a refused write deleted a host", bytes, count, flags);
		if (model.hosts.size() - after.hosts.size() > 1)
			finding("one write deleted more than one host", bytes, count, flags);
	} else {
		if (got != want.result)
			finding("result " + std::to_string(got) + ", expected " +
					std::to_string(want.result),
				bytes, count, flags);
		if (want.deletes)
			after.del(want.address);
	}
	std::string diff = qvmodel::compare_hosts(after.hosts, s.hosts);
	if (!diff.empty())
		finding("the table after the write:\n" + diff, bytes, count, flags);
	if (log != after.log)
		finding("log lines differ", bytes, count, flags);
	after.log.clear();
	model = after;
}

// The independent reading must agree with the command's own examples.
void check_parser()
{
	struct Case {
		const char *text;
		DeleteParse::Result result;
		Mac address;
	};
	const Mac abc = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	const Case cases[] = {
		{"aa:bb:cc:dd:ee:ff\n", DeleteParse::mac, abc},
		{"AA:BB:CC:DD:EE:FF", DeleteParse::mac, abc},
		{"a:b:c:d:e:f", DeleteParse::mac, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
		{"  aa:bb:cc:dd:ee:ff", DeleteParse::mac, abc},
		{"aa: bb:cc:dd:ee:ff", DeleteParse::mac, abc},
		{"aa :bb:cc:dd:ee:ff", DeleteParse::not_mac, {}},
		{"aa:bb:cc:dd:ee:fff", DeleteParse::mac, abc},
		{"aaa:bb:cc:dd:ee:f", DeleteParse::not_mac, {}},
		{"aa-bb-cc-dd-ee-ff", DeleteParse::not_mac, {}},
		{"aa:bb:cc:dd:ee", DeleteParse::not_mac, {}},
		{"hello", DeleteParse::not_mac, {}},
		{"\n", DeleteParse::not_mac, {}},
		{"", DeleteParse::not_mac, {}},
		{"+a:b:c:d:e:f", DeleteParse::not_mac, {}},
		{"\xa0" "a:b:c:d:e:f", DeleteParse::open, {}},
		{"0x1:b:c:d:e:f", DeleteParse::open, {}},
		{"1:2:3:4:5:123456789", DeleteParse::open, {}},
		{"1:2:3:4:5:12345678", DeleteParse::mac, {1, 2, 3, 4, 5, 0x12}},
	};
	for (const Case &c : cases) {
		auto text = reinterpret_cast<const unsigned char *>(c.text);
		DeleteParse p = qvfuzz::parse_delete(text);
		bool same = p.result == c.result &&
			    (p.result != DeleteParse::mac || p.address == c.address);
		if (!same) {
			std::fprintf(stderr, "delete_parser.h misreads \"%s\"\n", c.text);
			std::abort();
		}
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	check_parser();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	hosted::reset();
	if (hosted::load_module(quorvane_module) != 0)
		std::abort();
	qvmodel::Model model;
	model.loaded = true;
	for (const Mac &m : residents)
		add_host(model, m);
	hosted::take_log();

	size_t at = 0;
	while (at + 3 <= size) {
		size_t count = data[at] % 65;
		uint8_t flags = data[at + 1];
		size_t len = data[at + 2] % 64;
		at += 3;
		len = std::min(len, size - at);
		std::string bytes(reinterpret_cast<const char *>(data + at), len);
		at += len;
		one_write(model, bytes, count, flags);
	}
	hosted::unload_module();
	if (hosted::alloc_stats().blocks != 0 || !hosted::faults().empty())
		std::abort();
	hosted::reset();
	return 0;
}
