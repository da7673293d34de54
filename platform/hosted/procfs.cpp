// The proc file system: entries directly under /proc. An entry that is
// removed stays allocated until reset, so a stale handle is recognised
// rather than reused.
#include <memory>
#include <vector>

#include "fs.h"

namespace hosted {
namespace {

struct slot {
	std::unique_ptr<proc_dir_entry> entry;
	std::unique_ptr<inode> node;
};

std::vector<slot> entries;
unsigned create_failures;

constexpr umode_t all_permissions = 07777;
constexpr umode_t read_for_all = 0444;

slot *find_slot(const proc_dir_entry *e)
{
	for (auto &s : entries)
		if (s.entry.get() == e)
			return &s;
	return nullptr;
}

bool valid_name(const char *name)
{
	if (!name || !*name)
		return false;
	for (const char *p = name; *p; p++)
		if (*p == '/')
			return false;
	return true;
}

ResetHook reset_proc([] {
	entries.clear();
	create_failures = 0;
});

} // namespace

void fail_next_proc_create(unsigned n) { create_failures = n; }

size_t proc_entries()
{
	size_t n = 0;
	for (const auto &s : entries)
		n += !s.entry->removed;
	return n;
}

struct proc_dir_entry *proc_lookup(const std::string &path)
{
	const std::string prefix = "/proc/";
	if (path.compare(0, prefix.size(), prefix) != 0)
		return nullptr;
	std::string name = path.substr(prefix.size());
	for (auto &s : entries)
		if (!s.entry->removed && s.entry->name == name)
			return s.entry.get();
	return nullptr;
}

void proc_enter(struct proc_dir_entry *e) { e->running++; }
void proc_leave(struct proc_dir_entry *e) { e->running--; }

} // namespace hosted

struct proc_dir_entry *kernel::proc_create_data(const char *name, umode_t mode,
						struct proc_dir_entry *parent,
						const struct file_operations *fops, void *data)
{
	using namespace hosted;
	service_call("proc_create_data");
	if (!may_sleep())
		fault("proc_create_data may sleep: called with software interrupts off");
	if (create_failures) {
		create_failures--;
		return nullptr;
	}
	if (parent) {
		fault("proc_create_data with a parent directory: the hosted kernel has only /proc");
		return nullptr;
	}
	if (!valid_name(name))
		return nullptr;
	if (proc_lookup(std::string("/proc/") + name)) {
		fault("proc_create_data: /proc/%s already registered", name);
		return nullptr;
	}
	// As the kernel does: no type makes a regular file, no permission bits
	// make it readable by all.
	if ((mode & mode_type_mask) == 0)
		mode |= mode_regular;
	if ((mode & all_permissions) == 0)
		mode |= read_for_all;

	slot s;
	s.entry = std::make_unique<proc_dir_entry>();
	s.node = std::make_unique<inode>();
	s.entry->name = name;
	s.entry->mode = mode;
	s.entry->fops = fops;
	s.entry->data = data;
	s.entry->inode = s.node.get();
	s.entry->running = 0;
	s.entry->removed = false;
	s.node->mode = mode;
	s.node->entry = s.entry.get();
	entries.push_back(std::move(s));
	return entries.back().entry.get();
}

// Afterwards no handler of the entry runs or can begin: new calls find it
// gone, and every file still open on it has been released.
void kernel::proc_remove(struct proc_dir_entry *e)
{
	using namespace hosted;
	service_call("proc_remove");
	if (!e)
		return;
	slot *s = find_slot(e);
	if (!s) {
		fault("proc_remove of an entry that was never created");
		return;
	}
	if (e->removed) {
		fault("proc_remove of /proc/%s, already removed", e->name.c_str());
		return;
	}
	if (!may_sleep())
		fault("proc_remove may sleep: called with software interrupts off");
	if (e->running)
		fault("proc_remove of /proc/%s from inside its own handler: it would wait for itself",
		      e->name.c_str());
	e->removed = true;
	vfs_rundown(e);
}
