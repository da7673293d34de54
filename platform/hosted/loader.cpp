// The module loader: runs the load and unload entry points in process
// context, as insmod and rmmod would.
#include "hosted.h"

namespace hosted {

static const kernel_module *loaded;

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
	check_bh_balanced("module unload");
}

bool module_loaded() { return loaded != nullptr; }

} // namespace hosted
