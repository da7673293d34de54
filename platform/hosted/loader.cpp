// The module loader: runs the load and unload entry points in process
// context, as insmod and rmmod would.
#include "hosted.h"

namespace hosted {

static const kernel_module *loaded;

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

int load_module(const kernel_module &m)
{
	if (loaded)
		return -EEXIST;
	check_bh_balanced("before load");
	watch_open();
	int err = m.init();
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
