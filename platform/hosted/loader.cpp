// The module loader: runs the load and unload entry points in process
// context, as insmod and rmmod would, gives the load's arguments to the
// module's parameters first, and serves the parameters' files afterwards.
#include <cerrno>
#include <sstream>

#include "files.h"

namespace hosted {

static const kernel_module *loaded;

// Names match with '-' and '_' taken as one, as the kernel's parser has it.
static bool same_name(const std::string &a, const char *b)
{
	size_t i = 0;
	for (; i < a.size() && b[i]; i++) {
		char x = a[i] == '-' ? '_' : a[i], y = b[i] == '-' ? '_' : b[i];
		if (x != y)
			return false;
	}
	return i == a.size() && !b[i];
}

static const kernel_param *find_param(const kernel_module &m, const std::string &name)
{
	for (unsigned i = 0; i < m.num_params; i++)
		if (same_name(name, m.params[i].name))
			return &m.params[i];
	return nullptr;
}

// The kernel's parse_args for a module: the first refused value ends the
// parse with the error (no value at all is refused too).
static int apply_args(const kernel_module &m, const std::string &args)
{
	std::istringstream words(args);
	std::string word;
	while (words >> word) {
		size_t eq = word.find('=');
		std::string name = word.substr(0, eq);
		const kernel_param *p = find_param(m, name);
		if (!p) {
			kernel_log("%s: unknown parameter '%s' ignored\n", m.name, name.c_str());
			continue;
		}
		std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
		int err = eq == std::string::npos ? -EINVAL : p->set(value.c_str());
		if (err) {
			kernel_log("%s: `%s' invalid for parameter `%s'\n", m.name, value.c_str(),
			       name.c_str());
			return err;
		}
	}
	return 0;
}

static const kernel_param *loaded_param(const std::string &name, bool write, long *err)
{
	const kernel_param *p = loaded ? find_param(*loaded, name) : nullptr;
	if (!p) {
		*err = -ENOENT;
		return nullptr;
	}
	umode_t need = write ? 0002 : 0004;
	if (current_user() != User::root && !(p->perm & need)) {
		*err = -EACCES;
		return nullptr;
	}
	if (write && !(p->perm & 0222)) {
		*err = -EACCES;
		return nullptr;
	}
	return p;
}

long param_write(const std::string &param, const std::string &value)
{
	long err = 0;
	const kernel_param *p = loaded_param(param, true, &err);
	if (!p)
		return err;
	check_bh_balanced("before a parameter write");
	int r = p->set(value.c_str());
	check_bh_balanced("a parameter's set");
	return r ? r : static_cast<long>(value.size());
}

long param_read(const std::string &param, std::string *value)
{
	long err = 0;
	const kernel_param *p = loaded_param(param, false, &err);
	if (!p)
		return err;
	std::string page(4096, '\0');
	int n = p->get(page.data());
	check_bh_balanced("a parameter's get");
	if (n < 0)
		return n;
	*value = page.substr(0, static_cast<size_t>(n)) + "\n";
	return static_cast<long>(value->size());
}

static std::vector<void (*)()> &unload_checks()
{
	static std::vector<void (*)()> checks;
	return checks;
}

UnloadCheck::UnloadCheck(void (*fn)()) { unload_checks().push_back(fn); }

static void run_unload_checks()
{
	for (auto fn : unload_checks())
		fn();
}

int load_module(const kernel_module &m, const std::string &args)
{
	if (loaded)
		return -EEXIST;
	check_bh_balanced("before load");
	// A new image: every parameter at its initial value, then the arguments.
	for (unsigned i = 0; i < m.num_params; i++)
		if (m.params[i].fresh)
			m.params[i].fresh();
	int err = apply_args(m, args);
	check_bh_balanced("the load's parameters");
	if (err)
		return err;
	watch_open();
	err = m.init();
	watch_close();
	check_bh_balanced("module load");
	if (err == 0)
		loaded = &m;
	else
		run_unload_checks(); // a failed load leaves nothing of the module behind
	return err;
}

void unload_module()
{
	if (!loaded)
		return;
	const kernel_module *m = loaded;
	watch_open();
	m->exit();
	watch_close();
	loaded = nullptr;
	run_unload_checks();
	check_bh_balanced("module unload");
}

bool module_loaded() { return loaded != nullptr; }

} // namespace hosted
